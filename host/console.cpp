// console.cpp: console lines.  post, error and pd_error format their text
// and hand it to the console sink of the thread's current runtime (standard
// error when there is none, or it has no sink), one trailing newline
// removed; pd_error names the object to the sink.
#include "runtime_impl.hpp"

#include <cstdarg>
#include <cstdio>

using namespace pbhost;

void pbhost::console_line(pb::ConsoleLevel level, const std::string &text,
                          const void *object)
{
    Impl *rt = current_runtime();
    if (rt && rt->console) {
        rt->console(level, text, object);
        return;
    }
    if (level == pb::ConsoleLevel::error)
        std::fprintf(stderr, "error: %s\n", text.c_str());
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

namespace {

void vconsole(pb::ConsoleLevel level, const void *obj, const char *fmt,
              va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string text;
    if (n < 0) {
        text = fmt;
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        text.resize(static_cast<std::size_t>(n));
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    console_line(level, text, obj);
}

}  // namespace

extern "C" {

void post(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vconsole(pb::ConsoleLevel::post, nullptr, fmt, ap);
    va_end(ap);
}

void error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vconsole(pb::ConsoleLevel::error, nullptr, fmt, ap);
    va_end(ap);
}

void pd_error(const void *x, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vconsole(pb::ConsoleLevel::error, x, fmt, ap);
    va_end(ap);
}

}  // extern "C"
