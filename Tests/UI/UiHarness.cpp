#include "UiHarness.h"

#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "Theme.h"

namespace qm::testing {

struct RenderedTexture {
    GdkTexture* texture = nullptr;
    std::vector<uint8_t> bytes; // premultiplied BGRA rows as GDK downloads them
    size_t stride = 0;
    ~RenderedTexture() {
        if (texture)
            g_object_unref(texture);
    }
};

void startGtk() {
    static bool started = false;
    if (started)
        return;
    started = true;
    if (!gtk_init_check())
        throw std::runtime_error("no display: run this test under Tests/UI/xvfb-test.sh");
    Gtk::init_gtkmm_internals();
    Theme::install();
}

void settle(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        while (g_main_context_pending(nullptr))
            g_main_context_iteration(nullptr, FALSE);
        // A frame clock tick lets layout and drawing run.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (std::chrono::steady_clock::now() < until)
            g_main_context_iteration(nullptr, FALSE);
    }
}

bool settleUntil(const std::function<bool()>& done, double seconds) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr))
            g_usleep(1000);
    }
    return true;
}

std::unique_ptr<Gtk::Window> showInWindow(Gtk::Widget& child, int width, int height) {
    auto window = std::make_unique<Gtk::Window>();
    window->add_css_class("qm-window");
    window->set_default_size(width, height);
    window->set_child(child);
    window->present();
    settle();
    return window;
}

Rendering::Rendering(Gtk::Widget& widget) : texture_(std::make_shared<RenderedTexture>()) {
    GtkWidget* w = widget.gobj();
    width_ = gtk_widget_get_width(w);
    height_ = gtk_widget_get_height(w);
    if (width_ <= 0 || height_ <= 0)
        throw std::runtime_error("the widget has no size yet");
    GdkPaintable* paintable = gtk_widget_paintable_new(w);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width_, height_);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(w));
    graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, (float)width_, (float)height_);
    if (node) {
        texture_->texture = gsk_renderer_render_texture(renderer, node, &viewport);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    if (!texture_->texture)
        throw std::runtime_error("the widget rendered nothing");
    texture_->stride = static_cast<size_t>(width_) * 4;
    texture_->bytes.resize(texture_->stride * height_);
    gdk_texture_download(texture_->texture, texture_->bytes.data(), texture_->stride);
}

Pixel Rendering::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        throw std::out_of_range("pixel outside the rendering");
    const uint8_t* p = texture_->bytes.data() + y * texture_->stride + x * 4;
    // GDK downloads premultiplied B, G, R, A on little-endian machines.
    Pixel px{p[2], p[1], p[0], p[3]};
    if (px.alpha != 0 && px.alpha != 255) {
        auto un = [&](uint8_t c) { return static_cast<uint8_t>(c * 255 / px.alpha); };
        px = {un(px.red), un(px.green), un(px.blue), px.alpha};
    }
    return px;
}

std::string Rendering::save(const std::string& name) const {
    std::string path = screenshotFolder() + "/" + name + ".png";
    gdk_texture_save_to_png(texture_->texture, path.c_str());
    return path;
}

std::string screenshotFolder() {
    std::string folder = std::string(QM_TEST_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    return folder;
}

Bounds boundsOf(Gtk::Widget& widget, Gtk::Widget& relativeTo) {
    graphene_rect_t r;
    if (!gtk_widget_compute_bounds(widget.gobj(), relativeTo.gobj(), &r))
        return {0, 0, 0, 0};
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

} // namespace qm::testing
