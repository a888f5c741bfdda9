/*
 * Moves files and folders between the local disk and the server: a request on the main connection
 * yields a reference number, and a second connection that opens with this number carries the
 * bytes. Get and GetFolder share OpenPart, ReceiveStream and FinishPart, so data runs from the
 * socket through the unflattener into a .part file, which is renamed only after its size matches.
 * Put runs the other way, from the flattener to the socket in pieces, then lists the remote folder
 * to compare sizes. The waits of CConnection also serve the main connection, whose queue updates
 * come back through a callback in the shared context.
 */
#include "client/CTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "client/CClientError.h"
#include "client/CClientPaths.h"
#include "client/CClientText.h"
#include "client/CFileListing.h"
#include "client/CInterrupt.h"
#include "client/CProgress.h"
#include "framework/CFieldList.h"
#include "framework/SError.h"
#include "framework/UBytes.h"
#include "framework/UError.h"
#include "framework/UFileSys.h"
#include "protocol/Handshakes.h"
#include "protocol/TransactionIDs.h"

namespace CTransfer {

namespace fs = std::filesystem;

namespace {

// 1 MiB: the most that is read, flattened or queued at once, and so also the most that moves
// between two checks for an interrupt.
constexpr size_t kChunk = 1u << 20;
constexpr int kIdleTimeoutMs = 120000;  // the server gives up on a silent upload after 120 s
constexpr uint16_t item_Folder = 1;     // the kind word of a folder item header

// What a download or upload request is answered with.
struct STicket {
    // Kept as raw bytes because the transfer handshake sends them back unchanged; FollowQueue
    // reads them as a number to match queue updates.
    uint8_t ref[4] = {};
    uint32_t size = 0;
    uint32_t queue = 0;
    std::vector<uint8_t> resume;
};

// The resume bytes are copied, since GetFieldView gives only a span: the ticket stays valid after
// the reply is gone.
STicket TicketOf(TFieldData reply) {
    STicket ticket;
    UFieldData::GetField(reply, field_RefNum, ticket.ref, 4);
    ticket.size = UFieldData::GetInteger(reply, field_TransferSize);
    ticket.queue = UFieldData::GetInteger(reply, field_QueuePosition);
    std::span<const uint8_t> resume = UFieldData::GetFieldView(reply, field_ResumeData);
    ticket.resume.assign(resume.begin(), resume.end());
    return ticket;
}

[[noreturn]] void FileFail(const std::string& what, const SError& error) {
    ClientFail(exit_ServerError, what + ": " + CClientText::Shown(UError::GetText(error)));
}

// Call this straight after the system call that failed, because it reads errno and another library
// call in between may change it.
[[noreturn]] void LocalFail(const std::string& what) {
    ClientFail(exit_ServerError, what + ": " + strerror(errno));
}

// One transfer connection, with the waits of its protocol. While it waits,
// the main connection is served too (queue updates come there).
class CConnection {
public:
    // Connects, secures the socket and sends the transfer handshake before it returns, so a
    // constructed object is ready for the stream. The size announced is that of the stream the
    // client will send: Put passes its total, the downloads pass 0.
    CConnection(CClientContext& context, const STicket& ticket, uint32_t dataSize, uint16_t kind)
        : context_(context) {
        socket_.Connect(context.connection.Host(), uint16_t(context.connection.Port() + 1),
                        CClientConnection::kConnectTimeoutMs);
        // Must come before the first Send, so that the reference number already travels under
        // whatever Secure sets up.
        context.connection.Secure(socket_);
        // Magic at offset 0, reference at 4, data size at 8 and kind at 12. The buffer starts
        // zeroed, so bytes that no field covers go out as zero.
        uint8_t handshake[kTransferHandshakeBytes] = {0};
        std::memcpy(handshake, kTransferMagic, 4);
        std::memcpy(handshake + 4, ticket.ref, 4);
        UBytes::PutU32(handshake + 8, dataSize);
        UBytes::PutU16(handshake + 12, kind);
        socket_.Send(handshake, sizeof handshake);
        Drain();
    }

    // The callback set by FollowQueue holds this object and the caller's progress by reference;
    // left in the context, it would be called on dead objects by the next queue update.
    ~CConnection() { context_.queueUpdate = nullptr; }
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // Follows the download's place in the server's queue (told on the main
    // connection) while this connection lives.
    void FollowQueue(const STicket& ticket, CProgress& progress) {
        // The first position comes from the reply to the request; later ones arrive through the
        // callback. The progress object must outlive this connection, which is why callers declare
        // it first.
        waiting_ = ticket.queue > 0;
        if (waiting_) progress.Queued(ticket.queue);
        uint32_t ours = UBytes::GetU32(ticket.ref);
        context_.queueUpdate = [this, ours, &progress](uint32_t ref, uint32_t position) {
            // Updates on the main connection carry a reference number, and one for another
            // transfer must not change this one's state.
            if (ref != ours) return;
            // Position 0 means the transfer may run, and from then on silence counts towards the
            // idle timeout in WaitReadable.
            waiting_ = position > 0;
            progress.Queued(position);
        };
    }

    void SendU16(uint16_t value) {
        uint8_t bytes[2];
        UBytes::PutU16(bytes, value);
        socket_.Send(bytes, 2);
        Drain();
    }
    // Returns only when the socket has nothing left to write, so the caller may reuse its buffer
    // and unsent output never grows beyond one call. The length is cut to 32 bits; callers pass at
    // most a chunk or a resume record.
    void SendBytes(const uint8_t* data, size_t length) {
        socket_.Send(data, uint32_t(length));
        Drain();
    }

    // Waits until n bytes are buffered; false when the server closed first.
    bool Need(size_t n) {
        while (socket_.Buffered() < n) {
            // The last bytes and the close can arrive together, so a closed connection still
            // counts as success when enough is buffered.
            if (!socket_.ReadSome()) return socket_.Buffered() >= n;
            // Checked again before waiting: the read may have brought everything, and the server
            // may send nothing more until it is answered.
            if (socket_.Buffered() >= n) break;
            WaitReadable();
        }
        return true;
    }
    // Does not wait: Need(n) must have returned true before.
    std::vector<uint8_t> Take(size_t n) {
        std::vector<uint8_t> bytes(n);
        socket_.Receive(bytes.data(), uint32_t(n));
        return bytes;
    }

    // Receives `length` stream bytes into the reference being unflattened.
    void ReceiveStream(CFileRef& part, uint64_t length, CProgress& progress) {
        std::vector<uint8_t> buffer(kChunk);
        uint64_t got = 0;
        while (got < length) {
            CInterrupt::Check();  // data that comes fast never waits
            // The cap keeps the read inside this stream: with 300 bytes left it asks for 300, not
            // for a whole chunk.
            size_t n =
                socket_.ReadInto(buffer.data(), size_t(std::min<uint64_t>(kChunk, length - got)));
            if (n == 0) {
                // The close is looked at only when no bytes came, so data that arrived before it
                // is still taken in. What was written stays in the .part file for a later resume.
                if (socket_.PeerClosed())
                    ClientFail(exit_NoConnection,
                               "the transfer broke off after " + std::to_string(got) + " of " +
                                   std::to_string(length) + " bytes; run it again to resume");
                WaitReadable();
                continue;
            }
            try {
                UFileSys::ProcessUnflatten(&part, buffer.data(), uint32_t(n));
            } catch (const SError& error) {
                FileFail("cannot take in the file", error);
            }
            got += n;
            progress.Add(n);
        }
    }

    // Waits until the server closes the connection (bounded).
    bool AwaitClose(int timeoutMs) {
        // Set once and not moved by incoming data, so the whole wait is bounded. The 200 ms waits
        // below make sure that the deadline is looked at regularly.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (socket_.ReadSome()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            context_.connection.Wait(200, socket_.Fd());
        }
        return true;
    }

    // Waits until all output has left, at most 120 s for each call, so a slow upload gets a new
    // limit with every piece.
    void Drain() {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleTimeoutMs);
        while (socket_.WantsWrite()) {
            if (socket_.PeerClosed() || std::chrono::steady_clock::now() >= deadline)
                ClientFail(exit_NoConnection, "the server stopped taking the transfer");
            // PollEvents lets the socket name the direction to wait for: under TLS a write may
            // first need the socket to be readable.
            if (context_.connection.Wait(1000, socket_.Fd(), socket_.PollEvents())) socket_.Flush();
        }
    }

private:
    void WaitReadable() {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleTimeoutMs);
        // A download held back in the queue may wait long: only a silent
        // running transfer times out.
        while (!context_.connection.Wait(1000, socket_.Fd(), socket_.PollEvents())) {
            if (waiting_)
                deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleTimeoutMs);
            if (std::chrono::steady_clock::now() >= deadline)
                ClientFail(exit_NoConnection, "the transfer stalled");
        }
    }

    CClientContext& context_;
    bool waiting_ = false;  // held back in the server's queue
    CClientSocket socket_;
};

// For messages and progress only: {"Docs", "a.txt"} gives "Docs/a.txt". Requests use the names
// themselves.
std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : "/") + item;
    return CClientText::Shown(text);
}

// The .part file opened for taking in a stream, from its end when it holds
// bytes already; the resume record the server needs then.
struct SPart {
    std::unique_ptr<CFileRef> ref;
    std::vector<uint8_t> resume;  // empty for a new file
    uint64_t held = 0;
};

// Opens or makes the .part file. An existing file of 0 bytes is treated like a new one: no resume
// record and held 0, so the server is asked for the whole file.
SPart OpenPart(const std::string& path) {
    SPart part;
    part.ref = std::make_unique<CFileRef>(path);
    struct stat info;
    bool exists = stat(path.c_str(), &info) == 0;
    if (!exists) {
        // O_EXCL makes this fail when something appeared at the path since the stat, or when a
        // link that leads nowhere is there, instead of writing through it. The descriptor only
        // creates the file; the CFileRef does the writing.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) LocalFail("cannot make " + path);
        close(fd);
    }
    try {
        if (exists && info.st_size > 0) {
            part.resume = UFileSys::StartUnflattenResume(part.ref.get());
            part.held = uint64_t(info.st_size);
        } else {
            UFileSys::StartUnflatten(part.ref.get());
        }
    } catch (const SError& error) {
        FileFail("cannot open " + path, error);
    }
    return part;
}

// Checks the received file against its DATA fork and gives it its name;
// returns its size.
uint64_t FinishPart(SPart& part, const std::string& local) {
    // The fork header, the size and the path are all read before EndUnflatten closes the
    // reference.
    const SUnflattenState* state = part.ref->Unflatten();
    bool isData = state && std::memcmp(state->forkHeader, "DATA", 4) == 0;
    // The DATA header counts only the bytes sent this time. With 1000 bytes held and a fork of
    // 500, the file must now have 1500; the sum is 64 bits wide, so it cannot wrap.
    uint64_t expected = part.held + (isData ? UBytes::GetU32(state->forkHeader + 12) : 0);
    struct stat info;
    bool sized = fstat(part.ref->Fd(), &info) == 0;
    std::string path = part.ref->Path();
    UFileSys::EndUnflatten(part.ref.get());
    if (!isData) ClientFail(exit_ServerError, "the server sent no file data for " + local);
    if (!sized || uint64_t(info.st_size) != expected)
        ClientFail(exit_ServerError, path + " holds " + std::to_string(sized ? info.st_size : 0) +
                                         " bytes, not the " + std::to_string(expected) +
                                         " the server sent");
    // rename replaces a file at `local` in one step, so with force the old one stays whole until
    // the new one has passed the check. On each failure above, the .part file is left in place.
    if (rename(path.c_str(), local.c_str()) != 0) LocalFail("cannot rename " + path);
    return expected;
}

// Told on standard error: a transfer goes on from where an earlier one
// stopped.
void SayResumed(CClientContext& context, const std::string& name, uint64_t from) {
    if (context.out.quiet || from == 0) return;
    context.out.Error(name + ": resuming from byte " + std::to_string(from) + " (" +
                      SizeText(from) + ")");
}

}  // namespace

// `items` must hold at least the file's name, since its last element is taken apart from the
// folders.
void Get(CClientContext& context, const std::vector<std::string>& items, const std::string& local,
         bool force) {
    std::error_code error;
    // symlink_status does not follow links, so a link that leads nowhere counts as existing. A
    // status that cannot be read also refuses, as only not_found lets the download go on.
    if (!force && fs::symlink_status(local, error).type() != fs::file_type::not_found)
        ClientFail(exit_Usage, local + " exists already: give --force to replace it");
    std::string partPath = local + ".part";
    SPart part = OpenPart(partPath);
    std::vector<std::string> folder(items.begin(), items.end() - 1);
    CFieldList request, reply;
    UFieldData::AddText(request, field_FileName, items.back());
    std::vector<uint8_t> path = CClientPaths::PathField(folder);
    UFieldData::AddField(request, field_FilePath, path.data(), uint32_t(path.size()));
    if (!part.resume.empty()) {
        // A resume sends only what lies past the part's end: a part longer
        // than the file would pass the size check at the end unnoticed.
        CFieldList info;
        // The request holds just name and path at this point, so it serves for the file's
        // information too; the resume record is added only afterwards.
        context.connection.Call(tran_GetFileInfo, request, info);
        uint32_t size = UFieldData::GetInteger(info, field_FileSize);
        if (part.held > size)
            ClientFail(exit_ServerError, partPath + " holds " + std::to_string(part.held) +
                                             " bytes, more than the server's file (" +
                                             std::to_string(size) + "): remove it to get again");
        UFieldData::AddField(request, field_ResumeData, part.resume.data(),
                             uint32_t(part.resume.size()));
    }
    try {
        context.connection.Call(tran_DownloadFile, request, reply);
    } catch (const SClientError&) {
        // Only a part without bytes is removed. One with data from an earlier run survives a
        // refused request and can still be resumed.
        if (part.held == 0) {
            UFileSys::EndUnflatten(part.ref.get());
            unlink(partPath.c_str());  // made for nothing
        }
        throw;
    }
    STicket ticket = TicketOf(reply);

    SayResumed(context, Joined(items), part.held);
    // The ticket's size covers only what is still to come. With 1000 bytes held and 500 announced,
    // progress starts at 1000 of 1500.
    CProgress progress(context.out, Joined(items), uint64_t(ticket.size) + part.held, part.held);
    CConnection transfer(context, ticket, 0, transferKind_File);
    transfer.FollowQueue(ticket, progress);
    transfer.ReceiveStream(*part.ref, ticket.size, progress);
    uint64_t size = FinishPart(part, local);
    progress.Done(size);
}

// Sends one regular file, resuming when the server lists a partial one. All local checks come
// before the upload request, so a file that cannot be sent is refused without the server hearing
// of it.
void Put(CClientContext& context, const std::string& local,
         const std::vector<std::string>& folder) {
    CFileRef file(local);
    struct stat info;
    if (stat(local.c_str(), &info) != 0) LocalFail("cannot read " + local);
    if (!S_ISREG(info.st_mode)) ClientFail(exit_Usage, local + " is not a file");
    // Sizes travel as 32 bits: the server could not be told this one.
    if (uint64_t(info.st_size) > UINT32_MAX)
        ClientFail(exit_Usage, local + " is " + SizeText(uint64_t(info.st_size)) +
                                   ": files of 4 GiB or more cannot be sent (sizes are 32 bits "
                                   "in transfers)");
    // The whole stream (its headers, the file's information and its data)
    // travels with a 32-bit size too: a file just under 4 GiB may not fit.
    try {
        // A trial start on a separate reference, which leaves `file` untouched for the real start
        // after the server has answered.
        CFileRef probe(local);
        (void)UFileSys::StartFlatten(&probe);
    } catch (const SError& error) {
        if (error.Is(errClass_General, errGen_TooLarge))
            ClientFail(exit_Usage, local + " is " + SizeText(uint64_t(info.st_size)) +
                                       ": with its headers it is too large to be sent (sizes "
                                       "are 32 bits in transfers)");
        FileFail("cannot send " + local, error);
    }
    // The server keeps the file under its safe form of the name: ask for that.
    std::string name = CClientText::NameToServer(fs::path(local).filename().string());
    UFileSys::SanitizeName(name);
    std::vector<uint8_t> path = CClientPaths::PathField(folder);
    // The server's partial upload shows in the listing under the name plus ".cpf"; finding it is
    // what turns this upload into a resume.
    bool resume = CFileListing::Find(CFileListing::List(context.connection, folder), name + ".cpf")
                      .has_value();
    CFieldList request, reply;
    UFieldData::AddText(request, field_FileName, name);
    UFieldData::AddField(request, field_FilePath, path.data(), uint32_t(path.size()));
    // The size of the file's data alone. The length of the whole stream, headers included, goes
    // into the transfer handshake as `total`.
    UFieldData::AddInteger(request, field_TransferSize, uint32_t(info.st_size));
    if (resume) UFieldData::AddInteger(request, field_TransferOptions, transferOpt_Resume);
    context.connection.Call(tran_UploadFile, request, reply);
    STicket ticket = TicketOf(reply);

    uint32_t total = 0;
    try {
        // The comma operator fixes the order: the flatten must be started, from the server's
        // resume record or from the beginning, before its size can be asked for.
        total = resume ? (UFileSys::StartFlattenResume(&file, ticket.resume),
                          UFileSys::GetFlattenSize(&file))
                       : (UFileSys::StartFlatten(&file), UFileSys::GetFlattenSize(&file));
    } catch (const SError& error) {
        FileFail("cannot send " + local, error);
    }
    uint64_t held = resume ? UFileSys::ParseResumeRecord(ticket.resume).dataHeld : 0;
    SayResumed(context, local, held);
    CProgress progress(context.out, local, uint64_t(info.st_size), held);
    CConnection transfer(context, ticket, total, transferKind_File);
    std::vector<uint8_t> buffer(kChunk);
    // `total` was announced in the handshake, so exactly that many bytes must follow. For
    // 2,500,000 the pieces are capped at 1,048,576, again 1,048,576 and then 402,848.
    for (uint64_t sent = 0; sent < total;) {
        CInterrupt::Check();
        uint32_t n = 0;
        try {
            n = UFileSys::ProcessFlatten(&file, buffer.data(),
                                         uint32_t(std::min<uint64_t>(kChunk, total - sent)));
        } catch (const SError& error) {
            FileFail("cannot read " + local, error);
        }
        // Without this a file that ran short would keep the loop turning for ever, as `sent` would
        // no longer grow.
        if (n == 0) ClientFail(exit_ServerError, local + " shrank while it was sent");
        transfer.SendBytes(buffer.data(), n);
        sent += n;
        progress.Add(n);
    }
    // The server closes the connection once it has the whole stream.
    if (!transfer.AwaitClose(kIdleTimeoutMs))
        ClientFail(exit_NoConnection, "the server did not end the upload");
    // The size the server lists for the file must be the local file's.
    std::optional<SClientFileEntry> stored =
        CFileListing::Find(CFileListing::List(context.connection, folder), name);
    // A missing entry fails as well as a wrong size. The cast loses nothing, because larger files
    // were refused above.
    if (!stored || stored->size != uint32_t(info.st_size))
        ClientFail(exit_ServerError,
                   "the server holds " + (stored ? std::to_string(stored->size) : "no") +
                       " bytes of " + local + " instead of " + std::to_string(info.st_size));
    progress.Done(uint64_t(info.st_size));
}

namespace {

// Layout: kind and count as 16-bit words, then for each name two skipped bytes, a length byte and
// the name. "ab" thus takes five bytes. Reading stops at the first entry that does not fit in the
// header, whatever the count says.
std::vector<std::string> ItemNames(const std::vector<uint8_t>& header) {
    std::vector<std::string> names;
    UBytes::CReader reader(header);
    uint16_t kind = 0, count = 0;
    reader.GetU16(kind);
    reader.GetU16(count);
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t length = 0;
        std::span<const uint8_t> name;
        if (!reader.Skip(2) || !reader.GetU8(length) || !reader.GetBytes(length, name)) break;
        names.emplace_back(name.begin(), name.end());
    }
    return names;
}

// True when something (a file, a folder, a link, even one that leads
// nowhere) is at the path.
bool SomethingAt(const fs::path& path) {
    // A status that cannot be read counts as something there, so in doubt the item is kept and not
    // replaced.
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// What a folder download left out, told on standard error as it happens and
// summed up once the download is over.
struct SLeftOut {
    size_t kept = 0;      // local files that hold an item's place
    size_t nameless = 0;  // items the server sent without a name

    // ClientFail does not return, so when both counts are set only the nameless items are summed
    // up; the kept ones were each named as they were met.
    void Finish() const {
        if (nameless > 0)
            ClientFail(exit_ServerError, "the server sent " + std::to_string(nameless) +
                                             " items without a name; they were left out");
        if (kept > 0)
            ClientFail(exit_Usage, std::to_string(kept) +
                                       " items were not written because local files hold their "
                                       "places; getdir --force replaces them");
    }
};

}  // namespace

std::optional<std::string> LocalItemPath(const std::string& root,
                                         const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    fs::path path = root;
    for (std::string name : names) {
        if (name.empty()) return std::nullopt;
        // Converted first, so that the replacements below work on the text that really becomes the
        // path.
        name = CClientText::Shown(name);
        for (char& c : name)
            if (c == '/' || c == '\n') c = '-';
        if (name == "." || name == "..") name = "-";
        // Appending an absolute path would replace `root` altogether; with every '/' gone from the
        // name this cannot happen. Root "out" with {"x", "a/b", ".."} gives "out/x/a-b/-".
        path /= name;
    }
    return path.string();
}

// Walks the items in the order the server sends them: ask for the next, read its header, then make
// a folder, take in a file or pass over it. `items` must not be empty.
void GetFolder(CClientContext& context, const std::vector<std::string>& items,
               const std::string& local, bool force) {
    std::vector<std::string> folder(items.begin(), items.end() - 1);
    CFieldList request, reply;
    UFieldData::AddText(request, field_FileName, items.back());
    std::vector<uint8_t> path = CClientPaths::PathField(folder);
    UFieldData::AddField(request, field_FilePath, path.data(), uint32_t(path.size()));
    context.connection.Call(tran_DownloadFolder, request, reply);
    STicket ticket = TicketOf(reply);
    uint32_t count = UFieldData::GetInteger(reply, field_FolderItemCount);
    std::error_code error;
    // Comes before the test for 0 items, so an empty remote folder still gives a local one,
    // without a transfer connection being opened. A folder that exists already is no error.
    fs::create_directories(local, error);
    if (error) ClientFail(exit_ServerError, "cannot make " + local + ": " + error.message());
    if (count == 0) return;

    CProgress progress(context.out, Joined(items), ticket.size, 0);
    CConnection transfer(context, ticket, 0, transferKind_Folder);
    transfer.FollowQueue(ticket, progress);
    uint64_t files = 0;  // bytes of the files received
    SLeftOut leftOut;
    for (uint32_t done = 0; done < count; ++done) {
        // Each round begins with this request, which is why a plain `continue` is enough to leave
        // an item out or to finish a folder.
        transfer.SendU16(dlAction_NextItem);
        if (!transfer.Need(2)) ClientFail(exit_NoConnection, "the folder download broke off");
        std::vector<uint8_t> size = transfer.Take(2);
        // The header is preceded by its own size in 16 bits, so both must be awaited in turn. A
        // size of 0 gives an empty header, hence no names, and the item is left out.
        uint16_t headerSize = UBytes::GetU16(size.data());
        if (!transfer.Need(headerSize))
            ClientFail(exit_NoConnection, "the folder download broke off");
        std::vector<uint8_t> header = transfer.Take(headerSize);
        bool isFolder = header.size() >= 2 && UBytes::GetU16(header.data()) == item_Folder;
        // An item left out is passed over by asking for the next one.
        std::optional<std::string> named = LocalItemPath(local, ItemNames(header));
        if (!named) {
            context.out.Error("left out an item the server sent without a name");
            ++leftOut.nameless;
            continue;
        }
        fs::path target = *named;
        // Only files are held back here: a folder that exists is simply filled further.
        if (!isFolder && !force && SomethingAt(target)) {
            context.out.Error("kept " + target.string() + ": it exists already");
            ++leftOut.kept;
            continue;
        }
        if (isFolder) {
            fs::create_directories(target, error);
            if (error)
                ClientFail(exit_ServerError,
                           "cannot make " + target.string() + ": " + error.message());
            continue;
        }
        fs::create_directories(target.parent_path(), error);
        SPart part = OpenPart(target.string() + ".part");
        if (part.resume.empty()) {
            transfer.SendU16(dlAction_SendFile);
        } else {
            // The server reads the action, then the record's size in 16 bits, then the record, so
            // this order is fixed.
            transfer.SendU16(dlAction_ResumeFile);
            transfer.SendU16(uint16_t(part.resume.size()));
            transfer.SendBytes(part.resume.data(), part.resume.size());
        }
        // The length of this item's stream, headers included. It tells ReceiveStream where to
        // stop, as the next item follows on the same connection.
        if (!transfer.Need(4)) ClientFail(exit_NoConnection, "the folder download broke off");
        std::vector<uint8_t> length = transfer.Take(4);
        transfer.ReceiveStream(*part.ref, UBytes::GetU32(length.data()), progress);
        // FinishPart returns the full file size, so for a resumed file the bytes held before are
        // counted too.
        files += FinishPart(part, target.string());
    }
    transfer.SendU16(dlAction_NextItem);  // nothing is left: the server closes
    progress.Done(files);
    // Last, because it may end the command with an error; by now every item that could be written
    // is in place.
    leftOut.Finish();
}

}  // namespace CTransfer
