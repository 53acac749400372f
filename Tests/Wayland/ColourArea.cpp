// colour-area FILE.png R,G,B...: where a screenshot shows each colour given. Prints the picture's
// size, then for each colour one line: the colour, the share of the picture drawn in it exactly
// (0..1) and the box its pixels span (left top right bottom, exclusive; "- - - -" if none), so
// that a shell script can tell which screen a window shows and where the window's content is.
#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Colour {
    int red, green, blue;
    long count = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: colour-area FILE.png R,G,B...\n");
        return 2;
    }
    std::vector<Colour> colours;
    for (int i = 2; i < argc; ++i) {
        Colour colour{};
        if (std::sscanf(argv[i], "%d,%d,%d", &colour.red, &colour.green, &colour.blue) != 3) {
            std::fprintf(stderr, "colour-area: not a colour: %s\n", argv[i]);
            return 2;
        }
        colours.push_back(colour);
    }
    cairo_surface_t* image = cairo_image_surface_create_from_png(argv[1]);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "colour-area: cannot read %s\n", argv[1]);
        cairo_surface_destroy(image);
        return 1;
    }
    cairo_surface_flush(image);
    int width = cairo_image_surface_get_width(image);
    int height = cairo_image_surface_get_height(image);
    int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = data + y * stride + x * 4; // B, G, R, A or X
            for (auto& c : colours) {
                if (p[2] != c.red || p[1] != c.green || p[0] != c.blue)
                    continue;
                if (c.count++ == 0) {
                    c.left = c.right = x;
                    c.top = c.bottom = y;
                }
                c.left = std::min(c.left, x);
                c.right = std::max(c.right, x);
                c.bottom = y;
            }
        }
    cairo_surface_destroy(image);
    std::printf("size %d %d\n", width, height);
    for (const auto& c : colours) {
        double share = width && height ? double(c.count) / (double(width) * height) : 0;
        if (c.count)
            std::printf("%d,%d,%d %.4f %d %d %d %d\n", c.red, c.green, c.blue, share, c.left, c.top,
                        c.right + 1, c.bottom + 1);
        else
            std::printf("%d,%d,%d 0 - - - -\n", c.red, c.green, c.blue);
    }
    return 0;
}
