// lines_cable.cpp - the virtual null-modem cable between two programs on this machine.
//
// A cable NAME is a Unix stream socket NAME.sock in the runtime directory plus two lock files,
// NAME.lock0 (held by the end that listens) and NAME.lock1 (held by the end that connected).
// flock locks die with their holder, so a free lock0 means that no live program listens and any
// socket file left is stale; two taken locks mean the cable is busy. Whichever end loses its far
// end waits for a new one: the listener keeps listening, the connector takes over the listening
// role (the far program that held it is gone).
//
// On the socket: data bytes as they are, and records introduced by ESC (cable::Decoder).
#include "lines_host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pc::lines {

namespace cable {
void Decoder::decode(std::span<const std::uint8_t> bytes, std::vector<RxChar>& out,
                     const std::function<void(std::uint8_t)>& state) {
    for (std::uint8_t b : bytes) {
        switch (state_) {
        case 0:
            if (b == ESC) {
                state_ = 1;
            } else {
                out.push_back(RxChar{b, 0});
            }
            break;
        case 1:
            if (b == ESC) {
                out.push_back(RxChar{b, 0});
                state_ = 0;
            } else if (b == REC_STATE) {
                state_ = 2;
            } else {
                state_ = 0; // unknown record: ignored, so that a later version may add some
            }
            break;
        default:
            state(b);
            state_ = 0;
            break;
        }
    }
}
} // namespace cable

namespace {

int open_lock(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool try_lock(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

class CableLine final : public SocketLine {
  public:
    CableLine(const std::string& name, const std::string& directory)
        : SocketLine("cable:" + name), name_(name), socket_path_(directory + "/" + name + ".sock"),
          lock_path_{directory + "/" + name + ".lock0", directory + "/" + name + ".lock1"} {
        use_send_ = true;
    }

    ~CableLine() override {
        if (conn_fd_ >= 0) {
            drain_at_end(conn_fd_);
            ::close(conn_fd_);
        }
        if (listen_fd_ >= 0) {
            ::unlink(socket_path_.c_str()); // still ours: lock0 is held until below
            ::close(listen_fd_);
        }
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    bool open(std::string& error) {
        sockaddr_un address{};
        if (socket_path_.size() >= sizeof address.sun_path) {
            error = "cable " + name_ + ": socket path too long";
            return false;
        }
        if (become_listener(error)) return true;
        if (!error.empty()) return false;
        int lock = open_lock(lock_path_[1]);
        if (lock < 0) {
            error = "cable " + name_ + ": " + lock_path_[1] + ": " + std::strerror(errno);
            return false;
        }
        if (!try_lock(lock)) {
            ::close(lock);
            error = "cable " + name_ + " is busy";
            return false;
        }
        lock_fd_ = lock;
        // The listener binds while it holds lock0, so a refused connect means it is between
        // the two steps or has just died; retry briefly, taking over if lock0 came free.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (connect_far()) return true;
            if (become_listener(error)) return true; // it released lock1
            if (!error.empty()) return false;
            ::poll(nullptr, 0, 5);
        }
        error = "cable " + name_ + ": no answer on " + socket_path_;
        return false;
    }

    void set_outputs(bool dtr, bool rts) override {
        std::uint8_t state =
            static_cast<std::uint8_t>((state_ & cable::STATE_BREAK) | (dtr ? cable::STATE_DTR : 0) |
                                      (rts ? cable::STATE_RTS : 0));
        if (state != state_) {
            state_ = state;
            send_state();
        }
    }

    void set_break(bool on) override {
        std::uint8_t state = static_cast<std::uint8_t>((state_ & ~cable::STATE_BREAK) |
                                                       (on ? cable::STATE_BREAK : 0));
        if (state != state_) {
            state_ = state;
            send_state();
        }
    }

    void set_params(const LineParams&) override {} // a null modem carries no line settings

  protected:
    void encode_tx(std::uint8_t byte) override {
        push_tx(byte);
        if (byte == cable::ESC) push_tx(byte);
    }

  private:
    // Takes lock0 and listens. False with `error` empty when another program holds lock0.
    bool become_listener(std::string& error) {
        int lock = open_lock(lock_path_[0]);
        if (lock < 0) {
            error = "cable " + name_ + ": " + lock_path_[0] + ": " + std::strerror(errno);
            return false;
        }
        if (!try_lock(lock)) {
            ::close(lock);
            return false;
        }
        struct stat st {};
        if (::lstat(socket_path_.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                ::close(lock);
                error = "cable " + name_ + ": " + socket_path_ + " is not a socket";
                return false;
            }
            ::unlink(socket_path_.c_str()); // left by a program that crashed
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0) {
            error = "cable " + name_ + ": " + socket_path_ + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            ::close(lock);
            return false;
        }
        if (lock_fd_ >= 0) ::close(lock_fd_);
        lock_fd_ = lock;
        listen_fd_ = fd;
        return true;
    }

    bool connect_far() {
        // Non-blocking: a Unix socket connects at once or fails (EAGAIN: backlog full).
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return false;
        }
        connected(fd);
        return true;
    }

    void accept_far() override {
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (conn_fd_ >= 0) {
                ::close(fd); // lock1 keeps a third program out; this is a leftover attempt
                continue;
            }
            connected(fd);
        }
    }

    void connected(int fd) {
        conn_fd_ = fd;
        decoder_.reset();
        far_state_ = 0;
        send_state();
    }

    void send_state() {
        if (conn_fd_ < 0) return;
        std::uint8_t record[3] = {cable::ESC, cable::REC_STATE, state_};
        queue_raw(record);
    }

    void service_connection(short revents) override {
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            std::vector<RxChar>& got = rx_storage();
            auto result =
                read_available(conn_fd_, 4 * READ_CHUNK, [&](std::span<const std::uint8_t> bytes) {
                    decoder_.decode(bytes, got, [&](std::uint8_t s) { far_state_changed(s, got); });
                });
            rx_done();
            update_inputs();
            if (result == IoResult::closed) {
                far_end_gone();
                return;
            }
        }
        if ((revents & POLLOUT) && flush_tx(conn_fd_) == IoResult::closed) far_end_gone();
    }

    void far_state_changed(std::uint8_t state, std::vector<RxChar>& got) {
        if ((state & cable::STATE_BREAK) && !(far_state_ & cable::STATE_BREAK))
            got.push_back(RxChar{0, RX_BREAK | RX_FRAMING});
        far_state_ = state;
    }

    void update_inputs() {
        ModemInputs now;
        if (conn_fd_ >= 0) {
            now.dsr = now.dcd = (far_state_ & cable::STATE_DTR) != 0;
            now.cts = (far_state_ & cable::STATE_RTS) != 0;
        }
        set_inputs(now);
    }

    void far_end_gone() {
        ::close(conn_fd_);
        conn_fd_ = -1;
        far_state_ = 0;
        discard_tx();
        update_inputs();
        if (listen_fd_ < 0) {
            // The listening program ended: take over its role so that a later run can join. If
            // a new program was quicker to listen, join it instead (lock1 is still ours).
            std::string ignored;
            if (!become_listener(ignored)) connect_far();
        }
    }

    std::string name_;
    std::string socket_path_;
    std::string lock_path_[2];
    int lock_fd_ = -1;
    cable::Decoder decoder_;
    std::uint8_t state_ = 0;     // our DTR/RTS/break as last sent
    std::uint8_t far_state_ = 0; // the far end's
};

} // namespace

std::string cable_directory(std::string& error) {
    std::string directory;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        directory = std::string(runtime) + "/vqcomm";
    } else {
        directory = "/tmp/vqcomm-" + std::to_string(::getuid());
    }
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = directory + ": " + std::strerror(errno);
        return {};
    }
    // Refuse a directory another user could have prepared for us (shared /tmp).
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        error = directory + ": " + std::strerror(errno);
        return {};
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        error = directory + " is not a private directory of this user";
        return {};
    }
    return directory;
}

std::unique_ptr<HostLine> open_cable(const std::string& name, const std::string& directory,
                                     std::string& error) {
    error.clear();
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos) {
        error = "bad cable name \"" + name + "\" (no '/' or '..')";
        return nullptr;
    }
    auto line = std::make_unique<CableLine>(name, directory);
    if (!line->open(error)) return nullptr;
    return line;
}

} // namespace pc::lines
