// Files written whole or not at all.  The data goes to a temporary file in
// the target's folder; only when every write, the flush to disk and the
// close have succeeded is it renamed over the target.  On any failure the
// temporary file is removed and the old target, if there was one, is left
// as it was.  Used by the plug-ins (dudi~'s template file) and by the
// command line (recordings, plots, result files), so it depends on nothing
// but the C library.
#ifndef PB_COMMON_SAFE_WRITE_HPP
#define PB_COMMON_SAFE_WRITE_HPP

#include <cstdio>
#include <string>

namespace pbfile {

class SafeWriter {
  public:
    SafeWriter() = default;
    ~SafeWriter();  // an open file not committed is abandoned
    SafeWriter(const SafeWriter &) = delete;
    SafeWriter &operator=(const SafeWriter &) = delete;

    // Starts writing path.  A path naming an existing file that is not a
    // regular file (a device such as /dev/stdout, a pipe) is written in
    // place, as there is nothing to replace; a symbolic link is followed,
    // so that the file it names is replaced.  False, with error() set, if
    // the temporary file cannot be made.
    bool open(const std::string &path);

    // The file's descriptor and a stdio stream on it (made on first use);
    // -1 and null when nothing is open.
    int fd() const { return fd_; }
    std::FILE *stream();

    // Marks the file as failed with a reason (for writes made through
    // another library that reports its own errors); commit() then fails.
    void fail(const std::string &reason);

    // Checks the writes, flushes to disk, closes and renames over the
    // target.  False, with error() set and the temporary file removed, if
    // any step failed.
    bool commit();
    // Removes the temporary file (nothing happens to the target).
    void abandon();

    // Why the last step failed, in words ("No space left on device").
    const std::string &error() const { return error_; }
    // The file being replaced (the link's target for a symbolic link).
    const std::string &target() const { return target_; }

  private:
    bool fail_errno();
    int fd_ = -1;
    std::FILE *stream_ = nullptr;
    bool in_place_ = false;  // written directly: a device or a pipe
    bool failed_ = false;    // fail() was called
    std::string target_, temp_, error_;
};

// Writes text to path through a SafeWriter; false with the reason in err.
bool write_file(const std::string &path, const std::string &text, std::string &err);

}  // namespace pbfile

#endif
