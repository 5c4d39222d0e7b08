/*
 * Writes a file through a descriptor and an optional stdio stream on it, with open, the caller's
 * writes and commit in that order. The descriptor, the stream and the temporary name together say
 * what is still pending, and abandon releases whichever of them are set. Failing system calls go
 * through one helper that records the reason and then abandons, so a later commit finds no
 * descriptor and reports the earlier reason.
 */
#include "safe_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace pbfile {

namespace {

std::string folder_of(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mode a file created with fopen would get: 0666 less the umask.
mode_t default_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

SafeWriter::~SafeWriter() { abandon(); }

// The message is built before abandon, whose close and unlink calls may change errno.
bool SafeWriter::fail_errno()
{
    error_ = std::strerror(errno);
    abandon();
    return false;
}

bool SafeWriter::open(const std::string &path)
{
    abandon();
    error_.clear();
    failed_ = false;
    in_place_ = false;
    target_ = path;
    if (path.empty() || path.back() == '/') {
        error_ = "no file name";
        return false;
    }
    struct stat st;
    mode_t mode = default_mode();
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char real[PATH_MAX];
        if (realpath(path.c_str(), real)) target_ = real;
    }
    if (stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error_ = "it is a folder";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            in_place_ = true;
            fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd_ < 0) return fail_errno();
            return true;
        }
        // An existing file's permission bits carry over to its replacement.
        mode = st.st_mode & 07777;
    }
    // In the target's own folder, because rename cannot cross file systems: "out/a.txt" gives
    // "out/.a.txt.XXXXXX". mkstemp then fills in the X's in place, so temp_ holds the real name.
    temp_ = folder_of(target_) + "/." + name_of(target_) + ".XXXXXX";
    fd_ = mkstemp(temp_.data());
    if (fd_ < 0) {
        // Nothing was created, so abandon must have no name to unlink.
        temp_.clear();
        return fail_errno();
    }
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    // mkstemp creates the file with mode 0600, whatever the target had.
    if (fchmod(fd_, mode) != 0) return fail_errno();
    return true;
}

std::FILE *SafeWriter::stream()
{
    if (!stream_ && fd_ >= 0) {
        stream_ = fdopen(fd_, "w");
        if (!stream_) fail_errno();
    }
    return stream_;
}

void SafeWriter::fail(const std::string &reason)
{
    if (!failed_) error_ = reason;
    failed_ = true;
}

bool SafeWriter::commit()
{
    if (fd_ < 0) {
        if (error_.empty()) error_ = "no file open";
        return false;
    }
    if (failed_) {
        std::string why = error_;
        abandon();
        error_ = why;
        return false;
    }
    if (stream_) {
        // ferror may report an earlier write while this flush succeeds; clearing errno keeps a
        // stale code out of the message, and EIO stands in.
        errno = 0;
        if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
            if (errno == 0) errno = EIO;
            return fail_errno();
        }
    }
    // A device or a pipe may not take fsync; a regular file must.
    if (fsync(fd_) != 0 && !(in_place_ && (errno == EINVAL || errno == EROFS)))
        return fail_errno();
    int rc = stream_ ? std::fclose(stream_) : ::close(fd_);
    // Cleared before rc is checked: a failed close must not lead abandon to close again.
    stream_ = nullptr;
    fd_ = -1;
    if (rc != 0) return fail_errno();
    if (!in_place_) {
        if (std::rename(temp_.c_str(), target_.c_str()) != 0) return fail_errno();
        // The temporary name no longer exists, so the destructor has nothing to remove.
        temp_.clear();
        // The rename itself reaches the disk with the folder.
        int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            ::close(dir);
        }
    }
    return true;
}

void SafeWriter::abandon()
{
    // fclose also closes the descriptor beneath the stream, hence one or the other.
    if (stream_) std::fclose(stream_);
    else if (fd_ >= 0) ::close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

bool write_file(const std::string &path, const std::string &text, std::string &err)
{
    SafeWriter w;
    if (!w.open(path)) {
        err = w.error();
        return false;
    }
    std::FILE *f = w.stream();
    errno = 0;
    // If f is null, stream() has already recorded the reason and abandoned the file, so commit
    // below returns false with that reason kept.
    if (f && std::fwrite(text.data(), 1, text.size(), f) != text.size())
        w.fail(std::strerror(errno ? errno : EIO));
    if (!w.commit()) {
        err = w.error();
        return false;
    }
    return true;
}

}  // namespace pbfile
