#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
#include <memory>

namespace kelvara {

// What the caller hears while a request blocks it. Every callback is optional, runs on the
// caller's thread outside libcurl, and may call Abort(); none may destroy the client.
struct HttpCallbacks {
    std::function<void(const QString &statusText)> Status;
    // The body of the final response begins; -1 when the response announces no length.
    std::function<void(qint64 announcedLength)> WorkBegin;
    // More of the body has arrived: bytes since the body began.
    std::function<void(qint64 workCount)> Work;
    // Let the window deliver its pending events; called at least every 50 ms.
    std::function<void()> Pump;
};

// When a request gives up on a peer: one it cannot connect to, one that sends too little, one
// that sends too much.
struct HttpLimits {
    static constexpr qint64 DefaultMaxBodyBytes = qint64{4} << 30;
    static constexpr qint64 DefaultMinFreeBytes = qint64{64} << 20;

    int ConnectTimeoutMs = 30000;
    // A request fails when fewer than MinimumBytes arrive in any window of MinimumBytesWindowMs
    // after the first: 1 KiB a second on average, which no trickle meant to hold a row meets.
    qint64 MinimumBytes = 60 * 1024;
    int MinimumBytesWindowMs = 60000;
    // A body larger than this, or than twice the length its response announced, is refused.
    qint64 MaxBodyBytes = DefaultMaxBodyBytes;
    // A download into a file is refused, before it begins and while it is written, when its file
    // system would keep less than this free (or than the announced length needs).
    qint64 MinFreeBytes = DefaultMinFreeBytes;
};

struct HttpResult {
    bool Ok = false;
    bool Aborted = false;
    long StatusCode = 0; // of the last response, 0 when none arrived
    QString Error;       // why it failed: a failed row's reason
};

// A blocking HTTP client for the two requests of a watch-page job: the page as text and the
// video into a file. It sends the same fixed headers on every request, keeps the cookies that
// responses set for as long as it lives, follows up to 15 redirects to http and https only,
// uses no proxy, and treats a status of 400 or more as a failure.
class HttpClient {
public:
    static constexpr int PumpIntervalMs = 50;
    static constexpr int MaxRedirects = 15;
    static constexpr qint64 MaxTextBytes = 64 * 1024 * 1024;

    // The headers sent with every request, in order.
    static QStringList RequestHeaders();

    explicit HttpClient(HttpCallbacks callbacks = {}, HttpLimits limits = {});
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    void SetCallbacks(HttpCallbacks callbacks);

    // GETs `url` and decodes the body by the charset the response names (UTF-8 when none).
    HttpResult GetText(const QString &url, QString &text);

    // GETs `url` and writes the body into the open descriptor `fd` from its current offset,
    // within the size and free-space limits.
    HttpResult GetToFile(const QString &url, int fd);

    // Ends the request in progress as soon as control returns to the client; meant to be called
    // from a callback (a window closing while it pumps). Does nothing when no request runs.
    void Abort();

    bool InProgress() const { return inProgress_; }

private:
    struct Handles;
    struct Transfer;
    HttpResult Perform(const QString &url, Transfer &transfer);

    HttpCallbacks callbacks_;
    HttpLimits limits_;
    std::unique_ptr<Handles> handles_;
    bool inProgress_ = false;
    bool abortRequested_ = false;
};

} // namespace kelvara
