#include "WebController.h"

#include <webkit/webkit.h>

namespace qm {

WebController::WebController(Platform& platform, Url url, bool direct, std::function<void()> onLost,
                             std::function<void(Mode)> onMode)
    : platform_(platform), url_(std::move(url)), direct_(direct), onLost_(std::move(onLost)),
      onMode_(std::move(onMode)) {}

WebController::~WebController() {
    if (web_)
        g_object_unref(web_->gobj());
}

Gtk::Widget& WebController::widget() {
    if (!web_) {
        auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        g_object_ref_sink(view);
        web_ = Glib::wrap(GTK_WIDGET(view));
        webkit_web_view_load_uri(view, url_.absoluteString().c_str());
    }
    return *web_;
}

void WebController::close() {
    if (web_)
        webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(web_->gobj()));
}

} // namespace qm
