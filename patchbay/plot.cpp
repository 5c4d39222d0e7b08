/*
 * Draws analysis results as one SVG or PNG picture, using a cairo library that is loaded at run
 * time into a table of function pointers. write_plot() sizes the picture from the number of rows,
 * loads the library, makes a surface, has draw() fill it and commits the output file last. The
 * drawing helpers call through the global table, so load_cairo() has to succeed before they run.
 * The PlotOutline methods need no cairo: merge() halves a growing outline, and fold() spreads it
 * over a fixed number of columns.
 */
#include "plot.hpp"

#include "common/safe_write.hpp"

#include <cairo-svg.h>
#include <cairo.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pbcli {

namespace {

// cairo is loaded when a plot is drawn rather than at every start of the
// command: with the libraries it brings (fontconfig, freetype, X11 and
// more) it was about half of the command's start-up time.
#define PB_CAIRO_FUNCTIONS(X) \
    X(create) \
    X(debug_reset_static_data) \
    X(destroy) \
    X(fill) \
    X(image_surface_create) \
    X(line_to) \
    X(move_to) \
    X(paint) \
    X(rectangle) \
    X(select_font_face) \
    X(set_font_size) \
    X(set_line_width) \
    X(set_source_rgb) \
    X(set_source_rgba) \
    X(show_text) \
    X(status_to_string) \
    X(stroke) \
    X(surface_destroy) \
    X(surface_finish) \
    X(surface_status) \
    X(surface_write_to_png_stream) \
    X(svg_surface_create_for_stream) \
    X(text_extents)

// Each member takes its type from the cairo header by decltype, so the header is needed to build
// while the functions are found only at run time. A further cairo function needs just a new entry
// in the list above: member and lookup both follow from it.
struct Cairo {
#define PB_CAIRO_MEMBER(f) decltype(&::cairo_##f) f = nullptr;
    PB_CAIRO_FUNCTIONS(PB_CAIRO_MEMBER)
#undef PB_CAIRO_MEMBER
    void *handle = nullptr;
};
Cairo cairo;  // filled by load_cairo()

// Loads cairo once; false with the reason in error.
bool load_cairo(std::string &error)
{
    if (cairo.handle) return true;
    const char *name = "libcairo.so.2";
    // RTLD_NOW resolves the library's symbols at once, so an unusable installation fails here with
    // a message and not in the middle of a drawing.
    void *h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *why = dlerror();
        error = std::string("cannot load ") + name + " to draw the plot" + (why ? std::string(": ") + why : "");
        return false;
    }
    bool found = true;
#define PB_CAIRO_LOOKUP(f) \
    cairo.f = reinterpret_cast<decltype(cairo.f)>(dlsym(h, "cairo_" #f)); \
    found = found && cairo.f;
    PB_CAIRO_FUNCTIONS(PB_CAIRO_LOOKUP)
#undef PB_CAIRO_LOOKUP
    if (!found) {
        error = std::string(name) + " lacks functions the plot needs";
        dlclose(h);
        return false;
    }
    // Set last, because a non-null handle marks the table as complete. After a failed lookup it
    // stays null and the next call starts again from dlopen().
    cairo.handle = h;
    return true;
}

const int left_margin = 70, right_margin = 20, top_margin = 56, row_height = 130,
          row_gap = 42, bottom_margin = 20;

// A palette that keeps neighbouring template numbers apart.
void template_colour(cairo_t *cr, int templ, double alpha)
{
    static const double palette[][3] = {
        {0.85, 0.15, 0.15}, {0.10, 0.45, 0.85}, {0.10, 0.65, 0.25}, {0.90, 0.55, 0.00},
        {0.55, 0.25, 0.75}, {0.00, 0.65, 0.70}, {0.80, 0.20, 0.60}, {0.45, 0.45, 0.10},
    };
    // Has to come before the modulo: -1 % 8 is -1 in C++, which would index in front of the
    // palette.
    if (templ < 0) {
        cairo.set_source_rgba(cr, 0.5, 0.5, 0.5, alpha);
        return;
    }
    auto &c = palette[templ % 8];
    cairo.set_source_rgba(cr, c[0], c[1], c[2], alpha);
}

bool ends_with(const std::string &s, const char *suffix)
{
    std::string x(suffix);
    // std::equal takes its length from the suffix and reads s without a bound, so a shorter s is
    // turned away first. Only the characters of s are lowered, so the suffix must be given in
    // lower case.
    if (s.size() < x.size()) return false;
    return std::equal(x.rbegin(), x.rend(), s.rbegin(),
                      [](char a, char b) { return std::tolower((unsigned char)a) == b; });
}

// A tick step of 1, 2 or 5 times a power of ten giving about n ticks.
double tick_step(double span, int n)
{
    // p is the power of ten at or below the raw step. For a span of 3 and n of 10, raw is 0.3 and
    // p is 0.1; 0.1 and 0.2 are too small, so the step becomes 0.5. Both arguments must be
    // positive for the logarithm.
    double raw = span / n, p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10 * p;
}

void draw(cairo_t *cr, int width, const std::vector<FileResult> &results)
{
    cairo.set_source_rgb(cr, 1, 1, 1);
    cairo.paint(cr);
    cairo.select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    const double plot_w = width - left_margin - right_margin;

    // Legend: the template numbers that occur.
    int min_templ = 0, max_templ = -1;
    for (auto &r : results)
        for (auto &rep : r.reports) {
            max_templ = std::max(max_templ, rep.templ);
            min_templ = std::min(min_templ, rep.templ);
        }
    cairo.set_font_size(cr, 12);
    double lx = left_margin;
    // Walks the range from lowest to highest number, with one entry for the negative ones. Without
    // reports the range is 0 to -1 and the legend stays empty.
    for (int t = std::max(min_templ, -1); t <= max_templ && t < 32; t++) {
        template_colour(cr, t, 1);
        cairo.rectangle(cr, lx, 14, 12, 12);
        cairo.fill(cr);
        cairo.set_source_rgb(cr, 0, 0, 0);
        char label[32];
        std::snprintf(label, sizeof label, t < 0 ? "no template" : "template %d", t);
        cairo.move_to(cr, lx + 16, 24);
        cairo.show_text(cr, label);
        cairo_text_extents_t ext;
        cairo.text_extents(cr, label, &ext);
        lx += 16 + ext.x_advance + 18;
    }

    double y = top_margin;
    for (auto &r : results) {
        if (!r.ok) continue;
        // y moves on with each input and is not reset per file, so rows continue from one file to
        // the next. Failed files take no space, which matches the row count in write_plot().
        for (int in = 0; in < int(r.env_min.size()); in++, y += row_height + row_gap) {
            const auto &mn = r.env_min[in], &mx = r.env_max[in];
            // With a row height of 130, half is 61, so a full-scale sample stays 4 units inside
            // the band.
            double mid = y + row_height / 2.0, half = row_height / 2.0 - 4;
            cairo.set_source_rgb(cr, 0.96, 0.96, 0.96);
            cairo.rectangle(cr, left_margin, y, plot_w, row_height);
            cairo.fill(cr);

            // Waveform outline: one vertical stroke per column.
            cairo.set_source_rgb(cr, 0.25, 0.25, 0.25);
            cairo.set_line_width(cr, 1.0);
            int ncol = int(mn.size());
            for (int c = 0; c < ncol; c++) {
                double x = left_margin + (c + 0.5) * plot_w / std::max(ncol, 1);
                double a = std::clamp(double(mx[c]), -1.0, 1.0);
                double b = std::clamp(double(mn[c]), -1.0, 1.0);
                // y grows downwards, hence the minus. The extra 0.5 gives a silent column, where a
                // and b are both 0, a stroke of some length; otherwise it would leave a gap.
                cairo.move_to(cr, x, mid - a * half);
                cairo.line_to(cr, x, mid - b * half + 0.5);
            }
            cairo.stroke(cr);

            // Attacks.
            double span = r.duration > 0 ? r.duration : 1;
            cairo.set_line_width(cr, 1.5);
            for (auto &rep : r.reports) {
                // Report times count from the same origin as r.start. With start 2, span 4 and a
                // plot width of 1200, an attack at 3 lands at 70 + 1/4 * 1200 = 370.
                double x = left_margin + (rep.time - r.start) / span * plot_w;
                if (x < left_margin || x > left_margin + plot_w) continue;
                template_colour(cr, rep.templ, 0.85);
                cairo.move_to(cr, x, y);
                cairo.line_to(cr, x, y + row_height);
                // Stroked one by one, since a stroke has a single colour and each report may have
                // its own.
                cairo.stroke(cr);
            }

            // Title and time axis.
            cairo.set_source_rgb(cr, 0, 0, 0);
            cairo.set_font_size(cr, 12);
            char title[512];
            std::snprintf(title, sizeof title, "%s, input %d", r.path.c_str(), in);
            cairo.move_to(cr, left_margin, y - 6);
            cairo.show_text(cr, title);
            cairo.set_font_size(cr, 10);
            double step = tick_step(span, 10);
            // Starts at the first multiple of step inside the range: start 1.3 with step 0.5 gives
            // 1.5. The 1e-9 keeps a last tick that repeated adding has pushed slightly past the
            // end.
            for (double t = std::ceil(r.start / step) * step; t <= r.start + span + 1e-9;
                 t += step) {
                double x = left_margin + (t - r.start) / span * plot_w;
                cairo.move_to(cr, x, y + row_height);
                cairo.line_to(cr, x, y + row_height + 4);
                cairo.stroke(cr);
                char tl[32];
                std::snprintf(tl, sizeof tl, "%g s", t);
                cairo.move_to(cr, x - 8, y + row_height + 15);
                cairo.show_text(cr, tl);
            }
        }
    }
}

// Drops the font caches that cairo and fontconfig keep for the life of the
// process, so that a leak checker sees only real leaks.  The plot is drawn
// once, at the end of a run, so nothing is lost by it.
void release_font_caches()
{
    cairo.debug_reset_static_data();
    // fontconfig comes in through cairo; call its clean-up if it is loaded.
    if (void *fini = dlsym(cairo.handle, "FcFini")) reinterpret_cast<void (*)()>(fini)();
}

}  // namespace

void PlotOutline::merge()
{
    // Rounds up, so an odd last bucket survives by pairing with itself through j: five buckets
    // become three. Working in place is possible because slot i is written only after 2i and later
    // slots still hold unmerged values.
    const std::size_t n = (mn.size() + 1) / 2;
    for (std::size_t i = 0; i < n; i++) {
        const std::size_t j = std::min(2 * i + 1, mn.size() - 1);
        mn[i] = std::min(mn[2 * i], mn[j]);
        mx[i] = std::max(mx[2 * i], mx[j]);
    }
    mn.resize(n);
    mx.resize(n);
    per *= 2;
}

void PlotOutline::fold(std::int64_t span, std::vector<float> &min, std::vector<float> &max) const
{
    min.assign(plot_columns, 0.0f);
    max.assign(plot_columns, 0.0f);
    span = std::max<std::int64_t>(span, 1);
    for (std::size_t b = 0; b < mn.size(); b++) {
        // Maps the first sample of the bucket to its column. With span 4800 and per 2, bucket 3
        // starts at sample 6 and goes to column 6 * 1200 / 4800 = 1. Columns that no bucket
        // reaches stay at zero, as happens when the span is shorter than the column count.
        std::int64_t col = std::int64_t(b) * per * plot_columns / span;
        if (col >= plot_columns) break;
        min[std::size_t(col)] = std::min(min[std::size_t(col)], mn[b]);
        max[std::size_t(col)] = std::max(max[std::size_t(col)], mx[b]);
    }
}

bool write_plot(const std::string &path, const std::vector<FileResult> &results,
                std::string &error)
{
    int rows = 0;
    for (auto &r : results)
        if (r.ok) rows += int(r.env_min.size());
    // Gives 1290 wide, and for two rows 56 + 2 * 172 + 20 = 420 high. Without rows the height is
    // that of one, so the picture is never without a plot area.
    const int width = left_margin + plot_columns + right_margin;
    const int height = top_margin + std::max(rows, 1) * (row_height + row_gap) + bottom_margin;
    bool svg = ends_with(path, ".svg");
    if (!svg && !ends_with(path, ".png")) {
        error = "the plot file must end in .svg or .png";
        return false;
    }
    if (!load_cairo(error)) return false;
    // Written through a safe writer: a failed plot leaves no half picture
    // and an old plot of the same name as it was.
    pbfile::SafeWriter out;
    if (!out.open(path) || !out.stream()) {
        error = out.error();
        return false;
    }
    cairo_write_func_t sink = [](void *closure, const unsigned char *data,
                                 unsigned int length) {
        auto *f = static_cast<std::FILE *>(closure);
        return std::fwrite(data, 1, length, f) == length ? CAIRO_STATUS_SUCCESS
                                                         : CAIRO_STATUS_WRITE_ERROR;
    };
    // Cleared so that a non-zero value after drawing can be taken as the reason for a failed
    // write.
    errno = 0;
    cairo_surface_t *surface =
        svg ? cairo.svg_surface_create_for_stream(sink, out.stream(), width, height)
            : cairo.image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // cairo reports failure through the surface's status and not by a null pointer, so even a
    // failed surface is destroyed.
    if (cairo.surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        error = cairo.status_to_string(cairo.surface_status(surface));
        cairo.surface_destroy(surface);
        return false;
    }
    cairo_t *cr = cairo.create(surface);
    draw(cr, width, results);
    cairo.destroy(cr);
    cairo_status_t st = CAIRO_STATUS_SUCCESS;
    if (svg) {
        // Finishing pushes the remaining SVG text through the sink, so the status is read after it
        // and before the surface goes away.
        cairo.surface_finish(surface);
        st = cairo.surface_status(surface);
    } else {
        st = cairo.surface_write_to_png_stream(surface, sink, out.stream());
    }
    cairo.surface_destroy(surface);
    // Must follow the destruction of context and surface, which still rely on cairo's static data.
    release_font_caches();
    if (st != CAIRO_STATUS_SUCCESS)
        out.fail(errno ? std::strerror(errno) : cairo.status_to_string(st));
    if (!out.commit()) {
        error = out.error();
        return false;
    }
    return true;
}

}  // namespace pbcli
