// Owners for descriptors, streams and directories: whatever a function opens is closed on every
// path out of it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace fw {

// Each object holds one open handle and closes it in its destructor, so an early return cannot
// leak it. Ownership moves but is not copied: a move empties the source to -1 or null, so one
// object is left to close the handle. get() only lends the handle, while release() gives up
// ownership without closing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd)
    {
    }
    UniqueFd(UniqueFd&& o) noexcept
        : fd_(o.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& o) noexcept
    {
        // Moving an object onto itself needs no check here: release() has already set fd_ to -1
        // when reset() runs, so nothing is closed and the same number is stored back.
        reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        // Do not pass the descriptor already held: it would be closed and its dead number kept.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE* f)
        : f_(f)
    {
    }
    UniqueFile(UniqueFile&& o) noexcept
        : f_(o.release())
    {
    }
    UniqueFile& operator=(UniqueFile&& o) noexcept
    {
        // Without this check a self-move would close the stream before taking it over.
        if (this != &o) {
            close();
            f_ = o.release();
        }
        return *this;
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    ~UniqueFile() { close(); }

    FILE* get() const { return f_; }
    bool valid() const { return f_ != nullptr; }
    explicit operator bool() const { return valid(); }
    FILE* release() { return std::exchange(f_, nullptr); }
    // Closes now; the result is fclose's, so a failed flush of buffered writes can be reported.
    int close()
    {
        // f_ is emptied before fclose, because the stream is gone even when fclose fails. A second
        // close() or the destructor then finds null and does nothing.
        FILE* f = release();
        return f ? std::fclose(f) : 0;
    }

private:
    FILE* f_ = nullptr;
};

class UniqueDir {
public:
    UniqueDir() = default;
    explicit UniqueDir(DIR* d)
        : d_(d)
    {
    }
    UniqueDir(UniqueDir&& o) noexcept
        : d_(std::exchange(o.d_, nullptr))
    {
    }
    UniqueDir& operator=(UniqueDir&& o) noexcept
    {
        if (this != &o) {
            reset();
            d_ = std::exchange(o.d_, nullptr);
        }
        return *this;
    }
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    ~UniqueDir() { reset(); }

    DIR* get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }
    void reset()
    {
        if (d_)
            ::closedir(d_);
        d_ = nullptr;
    }

private:
    DIR* d_ = nullptr;
};

} // namespace fw
