// vqymrecv.cpp - receiving a YMODEM batch into a storage path. The names come from the line:
// only the base name is used, checked by vq_safe_name, and created without following links; a
// file that cannot be stored under its name is refused and the batch goes on.
#include "vqproto.h"

#include "dos.h"

#include <cstdint>
#include <cstring>

namespace {
FILEINFO fileinfo; // the file in progress; the third argument of status 18

// A storage path of a DOS program's 80 characters and the longest name the host keeps.
constexpr std::size_t MAX_PATH = 80 + VQ_NAME_MAX;

// Which optional fields block 0 carries (read before interpretblock cuts the block).
struct Fields {
    bool length = false;
    bool time = false;
    std::uint32_t secs = 0;
};

Fields present_fields(const std::uint8_t* block, std::size_t size) {
    Fields f;
    std::size_t pos = 0;
    while (pos < size && block[pos] != 0) ++pos;
    ++pos;
    if (pos >= size || block[pos] < '0' || block[pos] > '9') return f;
    f.length = true;
    while (pos < size && block[pos] >= '0' && block[pos] <= '9') ++pos;
    ++pos;
    if (pos >= size || block[pos] < '0' || block[pos] > '7') return f;
    f.time = true;
    for (; pos < size && block[pos] >= '0' && block[pos] <= '7'; ++pos) {
        f.secs = f.secs * 8 + static_cast<std::uint32_t>(block[pos] - '0');
        if (f.secs > 0x1FFFFFFF) break; // past any date DOS can store
    }
    return f;
}

std::int32_t last_block(const PROTO* p) {
    // A failure before block 0 of a YMODEM file was accepted: rec is still 0.
    return p->rec == 0 ? 0 : static_cast<std::int32_t>(static_cast<std::uint16_t>(p->rec - 1));
}

// Opens the file of block 0, or fails (-1) when it must not be written: a name that could leave
// the storage path or cannot be kept whole, a file this batch has written already, anything
// but a regular file, a symlink.
int open_output(const char* path) {
    char name[sizeof fileinfo.name];
    char full[MAX_PATH + 1];
    const std::size_t pathlen = std::strlen(path);
    const int namelen = vq_safe_name(fileinfo.name, name, sizeof name);
    if (namelen < 0 || fileinfo.namelong != 0 ||
        pathlen + static_cast<std::size_t>(namelen) > MAX_PATH)
        return -1;
    std::memcpy(full, path, pathlen);
    std::memcpy(full + pathlen, name, static_cast<std::size_t>(namelen) + 1);
    const int existing = dos_open_nofollow(full, DOS_RDONLY);
    if (existing >= 0) {
        const bool earlier = vq_batch_has(existing) != 0;
        dos_close(existing);
        if (earlier) return -1;
    }
    const int fd = dos_creat_new(full);
    if (fd >= 0) vq_batch_remember(fd);
    return fd;
}

// Takes the data of a refused file without storing it, so that the batch goes on with the next
// file (YMODEM has no way to skip one). True after the file's end.
bool discard_file(PROTO* p) {
    vq_put(p->port, ACK);
    p->handshake[0] = 'C';
    for (;;) {
        const std::int16_t result = vqpxmrec(p);
        if (result == VQR_SUCCESS || result == VQR_DUPLICATE) continue;
        if (result == VQR_EOT) return true;
        _vqx_report_rx(p, result);
        return false;
    }
}

// Gives a completed file its announced length and time. The length goes first: cutting a host
// file also sets its modification time. The length only cuts off the padding of the last
// block: a sender that announces more than it sent gets the bytes it sent, not a file padded
// out with zeros.
bool finish_file(PROTO* p, const Fields& fields) {
    bool ok = true;
    const std::int32_t received = dos_filelength(p->handle);
    if (received < 0) ok = false;
    if (fields.length && ok && fileinfo.length < received &&
        dos_chsize(p->handle, fileinfo.length) != 0)
        ok = false;
    // A missing or zero time means "unknown"; times before 1980 are the first DOS date.
    if (fields.time && fields.secs != 0)
        dos_setftime(p->handle, fileinfo.stamp.time, fileinfo.stamp.date);
    if (dos_close(p->handle) != 0) ok = false;
    return ok;
}
} // namespace

void vqym_recv(PROTO* p, const char* path) {
    if (path == nullptr) path = "";
    // A file has just been completed: an EOT in place of the next block 0 is its sender
    // repeating the end because our ACK was lost. It is acknowledged (by the engine) and the
    // batch goes on; any other EOT in place of block 0 is no file at all.
    bool file_just_ended = false;
    vq_batch_start();
    for (;;) {
        p->init = 1;
        p->protocol = VQP_YMODEM;
        vqp_status(VQS_YNAMEWAIT, 0, p);
        std::int16_t result = vqpxmrec(p);
        if (result == VQR_EOT && file_just_ended) {
            file_just_ended = false;
            continue;
        }
        if (result == VQR_EOT) {
            vqp_status(VQS_FATAL, 0, p);
            return;
        }
        if (result != VQR_SUCCESS) {
            _vqx_report_rx(p, result);
            return;
        }
        if (p->buff[0] == 0) {
            vq_put(p->port, ACK); // the empty block 0: end of batch
            return;
        }
        const Fields fields = present_fields(p->buff, static_cast<std::size_t>(p->rbsize));
        interpretblock(p->buff, &fileinfo);
        p->handle = static_cast<std::int16_t>(open_output(path));
        if (p->handle < 0) {
            // This one file is refused; the batch goes on.
            vqp_status(VQS_NOFILE, 0, p);
            if (!discard_file(p)) return;
            file_just_ended = true;
            continue;
        }
        vqp_status(VQS_NEWFILE, 0, &fileinfo);
        vq_put(p->port, ACK);
        p->handshake[0] = 'C';
        for (;;) {
            result = vqpxmrec(p);
            if (result == VQR_SUCCESS) {
                if (!_vqx_writeblock(p)) {
                    dos_close(p->handle);
                    return;
                }
                vqp_status(VQS_BLOCK, p->rbsize, p);
                continue;
            }
            if (result == VQR_DUPLICATE) {
                vqp_status(VQS_DUPLICATE, last_block(p), p);
                continue;
            }
            break;
        }
        if (result != VQR_EOT) {
            _vqx_report_rx(p, result);
            dos_close(p->handle);
            return;
        }
        file_just_ended = true;
        if (!finish_file(p, fields)) {
            vqp_status(VQS_DISKERR, last_block(p), p);
            continue;
        }
        vqp_status(VQS_EOTACK, 0, p);
    }
}
