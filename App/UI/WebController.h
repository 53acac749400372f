#pragma once
// The web screen: the mixing page full screen in a WebKit view, and the page bridge.
// Main thread only, except where a member says otherwise.
#include <gtkmm/widget.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AppModel.h"
#include "PCMAudio.h"
#include "PageAccessibility.h"
#include "PageExtension.h"
#include "Platform.h"
#include "Url.h"
#include "WeakRelay.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _GError GError;

namespace qm {

class Bundle;
class DamageBin;

class WebController : public ScriptMessageHandler,
                      public std::enable_shared_from_this<WebController> {
public:
    // Make it with std::make_shared: the page bridge and the monitor reach it weakly.
    WebController(Platform& platform, Url url, bool direct, std::function<void()> onLost,
                  std::function<void(Mode)> onMode);
    ~WebController() override;

    const Url& url() const { return url_; }
    bool direct() const { return direct_; }

    // A WebKit view whose web process starts now, on a blank page, so that a screen made
    // while a probe runs shows its page sooner. Give it to that screen with adopt().
    using EarlyView = std::shared_ptr<WebKitWebView>;
    static EarlyView startEarly(const Bundle& bundle);
    // The view the screen shows, instead of a new one. Set before widget().
    void adopt(EarlyView view) { early_ = std::move(view); }

    // The screen's root widget, built on first use ("view loaded"); starts the page load.
    Gtk::Widget& widget();
    // Called by the owner right before the screen is removed.
    void close();

    // Hands a URL to the system browser. The default shows it with the desktop's handler.
    using Opener = std::function<void(const std::string& uri)>;
    void setOpener(Opener opener) { opener_ = std::move(opener); }
    // Keeps the display from dimming or locking while the page shows; gives back what lets it
    // go. The default asks the Gtk::Application of the widget's window. Set before widget().
    using IdleInhibitor = std::function<std::function<void()>(Gtk::Widget&)>;
    void setIdleInhibitor(IdleInhibitor inhibitor) { inhibitor_ = std::move(inhibitor); }

    // The monitor in the audio box; null until the widget is built.
    const std::shared_ptr<PCMAudio>& audio() const { return audioBox_; }

    // One message from the page, as the relay hands it on.
    void didReceiveScriptMessage(const std::string& name, JSCValue* body) override;

private:
    WebKitWebView* build();
    void load();
    // Any thread.
    void tell(const PCMAudio::Event& event);
    void failed(const GError* error, const std::string& failingUri);
    // A main-frame navigation to `uri` did not stay in the view: the system gets it when a
    // person asked for it.
    void leave(const std::string& uri);
    void handOff(const std::string& uri);
    // Stops the monitor's stream if the page started one.
    void stopStream();
    void holdAwake();

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, int type, gpointer);
    static void onLoadChanged(WebKitWebView*, int event, gpointer);
    static gboolean onLoadFailed(WebKitWebView*, int event, const char* uri, GError*, gpointer);
    static void onWebProcessTerminated(WebKitWebView*, int reason, gpointer);

    Platform& platform_;
    const Url url_;
    const bool direct_;
    const std::function<void()> onLost_;
    const std::function<void(Mode)> onMode_;
    Opener opener_;
    IdleInhibitor inhibitor_;
    std::function<void()> releaseIdle_;

    WebKitWebView* web_ = nullptr;
    EarlyView early_;
    bool startedBlank_ = false;
    Gtk::Widget* widget_ = nullptr;
    // The view's holder where the page is painted on the CPU (see DamageBin).
    std::unique_ptr<DamageBin> damageBin_;
    std::shared_ptr<PCMAudio> audioBox_;
    // While the screen is open, main-frame loads may go to its page's host.
    PageExtension::Shown shown_;
    // Navigations let through to the extension, with their user gesture (newest last), for
    // when one comes back held back.
    static constexpr size_t maxGestures = 16;
    std::deque<std::pair<std::string, bool>> gestures_;
    // A start was asked for, and no stop since.
    bool streaming_ = false;
    // The mode asked for that onMode has not had yet.
    std::optional<Mode> pendingMode_;
    std::unique_ptr<PageAccessibility> pageAccessibility_;
    // Counts the loads this screen starts; a page request's time-out acts only on its own.
    uint64_t loads_ = 0;
    bool committed_ = false;
    bool closed_ = false;
};

} // namespace qm
