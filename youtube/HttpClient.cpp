/*
 * Runs blocking GETs on one libcurl easy handle driven through a multi handle, so that the loop in
 * Perform regains control between steps to report progress, pump events and notice an abort or a
 * stall. GetText and GetToFile each give Perform a sink for the body; Body feeds it, Header finds
 * the response whose body counts, and both record into the Transfer that Perform reads. Options
 * set in the constructor last as long as the client, while the address and the callbacks' data
 * pointers are set for each request. The flags have no locking, so a client belongs to one thread.
 */
#include "youtube/HttpClient.h"

#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <curl/curl.h>
#include <deque>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kelvara {

namespace {

// libcurl wants one global initialisation before the first handle, and it is never undone:
// other clients may be created until the program ends.
bool CurlReady() {
    // The static is initialised once, even when first calls race, and a failure is remembered:
    // later clients see false too.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// unique_ptr calls these deleters only for a non-null pointer, so a handle that could not be
// created needs no check here.
struct EasyDeleter {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// A larger receive buffer than libcurl's default: fewer write calls on a long video.
constexpr long ReceiveBufferBytes = 256 * 1024;

// How often a download looks at the free space it has left.
constexpr qint64 FreeSpaceCheckBytes = 1024 * 1024;

// Bytes the caller may still use on the file system of `fd`; -1 when it cannot be told.
qint64 FreeBytes(int fd) {
    struct statvfs info {};
    if (::fstatvfs(fd, &info) != 0)
        return -1;
    // The block count is in units of f_frsize, and both factors are widened first so that the
    // product is computed in 64 bits. 16384 blocks of 4096 bytes give 67108864, exactly the
    // default MinFreeBytes.
    return static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize);
}

// write may take less than it is offered, so the rest is offered again: if 10000 of 16384 bytes
// are taken, the next call gets the remaining 6384. On failure, what was already written stays in
// the file.
bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too; retrying it could loop without progress.
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

QString AddressText(const curl_sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = {};
    // The two families keep the raw address in different structures. For another family this stays
    // null and the general wording is returned.
    const void *raw = nullptr;
    if (address->family == AF_INET)
        raw = &reinterpret_cast<const sockaddr_in *>(&address->addr)->sin_addr;
    else if (address->family == AF_INET6)
        raw = &reinterpret_cast<const sockaddr_in6 *>(&address->addr)->sin6_addr;
    if (raw == nullptr || inet_ntop(address->family, raw, text, sizeof text) == nullptr)
        return QStringLiteral("the server");
    return QString::fromLatin1(text);
}

// The charset parameter of a Content-Type value, or empty.
QByteArray CharsetOf(const char *contentType) {
    // libcurl leaves the pointer null when the response has no Content-Type.
    if (contentType == nullptr)
        return {};
    const QList<QByteArray> parts = QByteArray(contentType).split(';');
    for (const QByteArray &part : parts) {
        const QByteArray parameter = part.trimmed();
        // Only the comparison is in lower case; the value is cut from the original after the 8
        // characters of the name. text/html; Charset="utf-8" gives utf-8.
        if (parameter.toLower().startsWith("charset=")) {
            QByteArray value = parameter.mid(8).trimmed();
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

// Tells when a transfer has received fewer than `minimum` bytes in the last `window`. The
// byte counts are sampled about a hundred times a window, so its memory stays small however
// fast the peer is.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    StallWatch(qint64 minimum, std::chrono::milliseconds window)
        : minimum_(minimum), window_(window), start_(Clock::now()) {
        // This first sample keeps the deque from being empty, which back() and front() below rely
        // on.
        samples_.push_back({start_, 0});
    }

    bool Stalled(qint64 received) {
        const Clock::time_point now = Clock::now();
        // With a window of 60000 ms, samples lie at least 600 ms apart, however often the loop
        // asks.
        if (now - samples_.back().time >= window_ / 100)
            samples_.push_back({now, received});
        // Keep the newest sample at least a window old: the count since then covers the window.
        while (samples_.size() > 1 && samples_[1].time <= now - window_)
            samples_.pop_front();
        // No verdict falls before a full window has passed. With a minimum of 61440, a front
        // sample of 100000 and 150000 received, only 50000 bytes came in, so the transfer is
        // stalled.
        return now - start_ >= window_ && received - samples_.front().bytes < minimum_;
    }

private:
    struct Sample {
        Clock::time_point time;
        qint64 bytes;
    };
    qint64 minimum_;
    std::chrono::milliseconds window_;
    Clock::time_point start_;
    std::deque<Sample> samples_;
};

} // namespace

// Lives on the heap, so the error buffer keeps the address libcurl was given. Members are
// destroyed in reverse order: the easy handle goes before the multi handle, from which Perform has
// detached it.
struct HttpClient::Handles {
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    char error[CURL_ERROR_SIZE] = {};
};

// One request: where the body goes, and what happened inside libcurl that the caller has not
// heard yet. libcurl's callbacks only record; the loop in Perform tells the caller, so that no
// caller code (and no message pump) ever runs inside libcurl.
struct HttpClient::Transfer {
    std::function<bool(const char *data, size_t size)> sink;
    CURL *easy = nullptr;
    QStringList statuses;
    bool responseHasLocation = false;
    bool beginPending = false;
    qint64 announcedLength = -1;
    // Set by each accepted chunk and cleared when the caller is told, so several chunks can end in
    // one Work call.
    bool workPending = false;
    qint64 bodyBytes = 0;
    qint64 received = 0; // every byte of every response, headers included
    qint64 maxBodyBytes = 0;
    QString refusal; // why the body was refused, when it was

    // libcurl takes a return value other than the number of bytes offered as an error and ends the
    // transfer.
    static size_t Body(char *data, size_t size, size_t count, void *self) {
        auto &transfer = *static_cast<Transfer *>(self);
        const size_t bytes = size * count;
        transfer.received += static_cast<qint64>(bytes);
        // A length beyond the cap is refused at its first bytes, not once the cap is reached.
        qint64 allowed = transfer.maxBodyBytes;
        // With 1000 bytes announced, a total of 2000 passes and 2001 is refused. Without an
        // announced length (-1) only the cap applies.
        if (transfer.announcedLength >= 0)
            allowed = std::min(allowed, 2 * transfer.announcedLength);
        if (transfer.announcedLength > transfer.maxBodyBytes)
            allowed = 0;
        // Tested before the sink runs, so no byte of a refused chunk is stored.
        if (transfer.bodyBytes + static_cast<qint64>(bytes) > allowed) {
            transfer.refusal = QStringLiteral("the body is larger than %1 bytes")
                                   .arg(std::max(allowed, transfer.maxBodyBytes));
            return 0;
        }
        if (!transfer.sink(data, bytes))
            return 0; // libcurl ends the request with a write error
        // Counted after the sink has run: the free-space check in GetToFile relies on bodyBytes
        // not yet including the chunk in hand.
        transfer.bodyBytes += static_cast<qint64>(bytes);
        transfer.workPending = true;
        return bytes;
    }

    // Called for each header line of each response, including the redirects on the way.
    static size_t Header(char *data, size_t size, size_t count, void *self) {
        auto &transfer = *static_cast<Transfer *>(self);
        const size_t bytes = size * count;
        transfer.received += static_cast<qint64>(bytes);
        const QByteArray line = QByteArray(data, static_cast<qsizetype>(bytes)).trimmed();
        if (line.startsWith("HTTP/")) {
            // A status line opens a new response, so the Location of the previous one must not
            // carry over.
            transfer.responseHasLocation = false;
        } else if (line.toLower().startsWith("location:")) {
            transfer.responseHasLocation = true;
        } else if (line.isEmpty()) {
            // The end of one response's headers: the body that follows is the one the caller
            // gets unless this response is a redirect that libcurl is about to follow.
            long status = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
            // A 302 with a Location is passed over; a 3xx without one is not followed, so its body
            // is final. The test for 200 below leaves out interim answers such as 100.
            const bool redirect = status >= 300 && status < 400 && transfer.responseHasLocation;
            if (status >= 200 && !redirect) {
                curl_off_t length = -1;
                curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                transfer.beginPending = true;
                transfer.announcedLength = length;
                // The count starts again here, so nothing from an earlier response weighs on this
                // one's limits.
                transfer.bodyBytes = 0;
            }
        }
        return bytes;
    }

    // Runs for each address libcurl tries, so one request may report several. SOCK_CLOEXEC keeps
    // the socket out of programs the process starts, and a failed socket call returns -1, which
    // libcurl reads as no socket.
    static curl_socket_t OpenSocket(void *self, curlsocktype, curl_sockaddr *address) {
        auto &transfer = *static_cast<Transfer *>(self);
        transfer.statuses << QStringLiteral("Connecting to %1...").arg(AddressText(address));
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    // Runs once a connection is ready and before the request is sent on it; a result other than OK
    // would end the request.
    static int Connected(void *self, char *primaryIp, char *, int, int) {
        auto &transfer = *static_cast<Transfer *>(self);
        transfer.statuses << QStringLiteral("Connected to %1.").arg(QString::fromLatin1(primaryIp));
        return CURL_PREREQFUNC_OK;
    }
};

QStringList HttpClient::RequestHeaders() {
    return {
        QStringLiteral("Content-Type: application/x-www-form-urlencoded"),
        QStringLiteral("Accept: */*"),
        QStringLiteral("User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)"),
        QStringLiteral("Pragma: no-cache"),
        QStringLiteral("Cache-Control: no-cache"),
    };
}

// Nothing is thrown when set-up fails. A handle or the header list stays null, and Perform turns
// that into an error result.
HttpClient::HttpClient(HttpCallbacks callbacks, HttpLimits limits)
    : callbacks_(std::move(callbacks)), limits_(limits), handles_(std::make_unique<Handles>()) {
    if (!CurlReady())
        return;
    handles_->multi.reset(curl_multi_init());
    handles_->easy.reset(curl_easy_init());
    curl_slist *list = nullptr;
    for (const QString &header : RequestHeaders()) {
        // The text is copied into the list, so the temporary may go. On failure the call returns
        // null and leaves the old list for us to free.
        curl_slist *longer = curl_slist_append(list, header.toUtf8().constData());
        if (longer == nullptr) {
            curl_slist_free_all(list);
            // A partial list is dropped whole: Perform then refuses to run instead of sending only
            // some of the headers.
            list = nullptr;
            break;
        }
        list = longer;
    }
    handles_->headers.reset(list);
    CURL *easy = handles_->easy.get();
    if (easy == nullptr || handles_->multi == nullptr)
        return;
    // libcurl keeps this pointer without copying the list, which is why Handles owns it.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles_->headers.get());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""); // cookies in memory, for the handle's life
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(MaxRedirects));
    // The first address and the redirect targets have separate lists; both are set so that neither
    // can lead to file or another scheme.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PROXY, ""); // ignore any proxy of the environment
    // A status of 400 or more ends the transfer with CURLE_HTTP_RETURNED_ERROR, so an error page
    // is not stored as if it were the page or the video.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    // Signals act on the whole process, so libcurl must not use them for its timeouts.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.ConnectTimeoutMs));
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L); // no socket outlives its request
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, ReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handles_->error);
    // These are static functions because libcurl takes plain function pointers; the Transfer
    // reaches them as self through the data options that Perform sets.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::Body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::Header);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OpenSocket);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::Connected);
}

// Defined here because deleting Handles needs its complete type, which the header lacks.
HttpClient::~HttpClient() = default;

void HttpClient::SetCallbacks(HttpCallbacks callbacks) {
    callbacks_ = std::move(callbacks);
}

void HttpClient::Abort() {
    // Only a flag is raised, and Perform acts on it at its next check. It is ignored while idle,
    // so it cannot end a later request.
    if (inProgress_)
        abortRequested_ = true;
}

HttpResult HttpClient::GetText(const QString &url, QString &text) {
    // Raw bytes are gathered first: a chunk may end inside a multi-byte character. `text` is left
    // untouched on failure.
    QByteArray body;
    Transfer transfer;
    transfer.sink = [&body](const char *data, size_t size) {
        if (body.size() + static_cast<qint64>(size) > MaxTextBytes)
            return false;
        body.append(data, static_cast<qsizetype>(size));
        return true;
    };
    HttpResult result = Perform(url, transfer);
    if (!result.Ok)
        return result;

    char *contentType = nullptr;
    // The string belongs to the easy handle, so it is read here, before another request can
    // replace it.
    curl_easy_getinfo(handles_->easy.get(), CURLINFO_CONTENT_TYPE, &contentType);
    const QByteArray charset = CharsetOf(contentType);
    QStringDecoder decoder(charset.isEmpty() ? "UTF-8" : charset.constData());
    if (!decoder.isValid()) {
        result.Ok = false;
        result.Error = QStringLiteral("unknown charset ") + QString::fromLatin1(charset);
        return result;
    }
    text = decoder.decode(body);
    return result;
}

// The descriptor stays open and remains the caller's. A failed request can leave part of the body
// in the file.
HttpResult HttpClient::GetToFile(const QString &url, int fd) {
    const qint64 minFree = limits_.MinFreeBytes;
    // An unknown amount (-1) does not block the download. With a floor of 64 MiB and 100 MiB free,
    // needing 30 passes and needing 50 is refused, as only 50 would stay.
    const auto tooLittleRoom = [minFree](qint64 needed, qint64 free) {
        return free >= 0 && free - needed < minFree;
    };
    // Checked before any connection is made.
    if (tooLittleRoom(0, FreeBytes(fd))) {
        HttpResult result;
        result.Error = QStringLiteral("less than %1 bytes are free for the download").arg(minFree);
        return result;
    }
    Transfer transfer;
    qint64 sinceCheck = FreeSpaceCheckBytes; // the first body bytes are checked
    // The captured references hold because Perform is done with the sink before this method
    // returns.
    transfer.sink = [&, fd](const char *data, size_t size) {
        sinceCheck += static_cast<qint64>(size);
        if (sinceCheck >= FreeSpaceCheckBytes) {
            sinceCheck = 0;
            // With 100 MiB announced and 40 received, 60 are still needed. The floor of zero
            // covers a body that outruns its announced length, which Body allows up to a point.
            // With no length, only this chunk is counted.
            const qint64 stillToCome =
                transfer.announcedLength >= 0
                    ? std::max<qint64>(transfer.announcedLength - transfer.bodyBytes, 0)
                    : static_cast<qint64>(size);
            if (tooLittleRoom(stillToCome, FreeBytes(fd))) {
                transfer.refusal =
                    QStringLiteral("less than %1 bytes would stay free for the download")
                        .arg(minFree);
                return false;
            }
        }
        return WriteAll(fd, data, size);
    };
    return Perform(url, transfer);
}

HttpResult HttpClient::Perform(const QString &url, Transfer &transfer) {
    HttpResult result;
    CURL *easy = handles_->easy.get();
    CURLM *multi = handles_->multi.get();
    if (easy == nullptr || multi == nullptr || handles_->headers == nullptr) {
        result.Error = QStringLiteral("the HTTP library could not be initialised");
        return result;
    }
    // A callback may call back into the client while a request runs, and the single easy handle
    // cannot serve two.
    if (inProgress_) {
        result.Error = QStringLiteral("another request is in progress");
        return result;
    }

    const auto tell = [this](const QString &status) {
        if (callbacks_.Status)
            callbacks_.Status(status);
    };
    // Flags are cleared before the caller is told, and WorkBegin comes before Work even when one
    // step recorded both.
    const auto deliver = [&] {
        const QStringList statuses = std::exchange(transfer.statuses, {});
        for (const QString &status : statuses)
            tell(status);
        if (std::exchange(transfer.beginPending, false) && callbacks_.WorkBegin)
            callbacks_.WorkBegin(transfer.announcedLength);
        if (std::exchange(transfer.workPending, false) && callbacks_.Work)
            callbacks_.Work(transfer.bodyBytes);
    };

    // Unsafe characters of the address are percent-encoded before it goes out.
    const QUrl address(url, QUrl::TolerantMode);
    const QByteArray encoded = address.toEncoded();
    transfer.easy = easy;
    transfer.maxBodyBytes = limits_.MaxBodyBytes;
    // libcurl does not fill the buffer for every error, so text from an earlier request must not
    // remain.
    handles_->error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, encoded.constData());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);

    inProgress_ = true;
    // Cleared before the first callback below, so that an Abort from it counts.
    abortRequested_ = false;
    bool stalled = false;
    StallWatch stallWatch(limits_.MinimumBytes,
                          std::chrono::milliseconds(limits_.MinimumBytesWindowMs));
    CURLMcode multiCode = curl_multi_add_handle(multi, easy);
    if (multiCode == CURLM_OK) {
        tell(QStringLiteral("Resolving %1...").arg(address.host()));
        for (;;) {
            if (abortRequested_) // asked in the pump above, before anything was sent
                break;
            int running = 0;
            multiCode = curl_multi_perform(multi, &running);
            deliver();
            if (multiCode != CURLM_OK || running == 0 || abortRequested_)
                break;
            // Asked only while the transfer still runs, so one that has just finished is not
            // called stalled.
            stalled = stallWatch.Stalled(transfer.received);
            if (stalled)
                break;
            // Sleeps until a socket is ready or the interval is over: an idle peer costs no busy
            // loop and Pump still gets its turn.
            multiCode = curl_multi_poll(multi, nullptr, 0, PumpIntervalMs, nullptr);
            if (multiCode != CURLM_OK)
                break;
            if (callbacks_.Pump)
                callbacks_.Pump();
            if (abortRequested_)
                break;
        }
    }

    bool finished = false;
    CURLcode code = CURLE_OK;
    int queued = 0;
    // Read before the handle is removed, as removal discards its queued message.
    while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            finished = true;
            code = message->data.result;
        }
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.StatusCode);
    // This also stops a transfer the loop left early, and frees the handle to be added again.
    curl_multi_remove_handle(multi, easy);
    // The Transfer lives on the caller's stack, so libcurl must keep no pointer to it.
    for (CURLoption option :
         {CURLOPT_WRITEDATA, CURLOPT_HEADERDATA, CURLOPT_OPENSOCKETDATA, CURLOPT_PREREQDATA})
        curl_easy_setopt(easy, option, nullptr);
    inProgress_ = false;

    // The order matters: a refusal reaches libcurl as a mere write error, and a stall or an abort
    // leaves the request unfinished, so the specific reasons are tested before the general ones.
    if (abortRequested_) {
        result.Aborted = true;
        result.Error = QStringLiteral("aborted");
    } else if (!transfer.refusal.isEmpty()) {
        result.Error = transfer.refusal;
    } else if (stalled) {
        result.Error = QStringLiteral("fewer than %1 bytes arrived in %2 ms")
                           .arg(limits_.MinimumBytes)
                           .arg(limits_.MinimumBytesWindowMs);
    } else if (multiCode != CURLM_OK) {
        result.Error = QString::fromUtf8(curl_multi_strerror(multiCode));
    } else if (!finished) {
        result.Error = QStringLiteral("the request did not finish");
    } else if (code == CURLE_HTTP_RETURNED_ERROR) {
        result.Error =
            QStringLiteral("the server answered with HTTP status %1").arg(result.StatusCode);
    } else if (code != CURLE_OK) {
        result.Error = QString::fromUtf8(handles_->error[0] != '\0' ? handles_->error
                                                                    : curl_easy_strerror(code));
    } else {
        result.Ok = true;
    }
    // inProgress_ is already false, so an Abort from the two callbacks below has no effect on the
    // next request.
    abortRequested_ = false;
    tell(QStringLiteral("Disconnecting."));
    tell(QStringLiteral("Disconnected."));
    return result;
}

} // namespace kelvara
