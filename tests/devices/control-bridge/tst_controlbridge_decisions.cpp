// The control-bridge's pure decisions: which backend drives which phone, the WDA address, HTTP
// response framing, what a key becomes on WDA, and how a gesture is thinned and replayed. Also
// how the addresses of a WDA host name share the connect time, against local sockets.

#include "devices/control-bridge/BackendChoice.h"
#include "devices/control-bridge/HttpResponse.h"
#include "devices/control-bridge/TouchGesture.h"
#include "devices/control-bridge/WdaAddress.h"
#include "devices/control-bridge/WdaConnection.h"
#include "devices/control-bridge/WdaKey.h"

#include <QJsonArray>
#include <QTest>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The size is the same for every phone, so rows can differ only in id, name and busy state.
VirtualPhoneDescription phone(const QString& id, const QString& name, bool isBusy = false)
{
    VirtualPhoneDescription description;
    description.id = id;
    description.name = name;
    description.width = 390;
    description.height = 844;
    description.isBusy = isBusy;
    return description;
}

using Samples = QList<TouchGesture::Sample>;

// A listening TCP socket on 127.0.0.1 with room for `backlog` + 1 pending connections.
FileDescriptor listener(int backlog, sockaddr_in* address)
{
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    *address = sockaddr_in{};
    // The port stays zero, so the system picks a free one and tests can run side by side without
    // clashing.
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof *address;
    // getsockname() overwrites *address with the port actually chosen, which the caller needs in
    // order to connect. If one of the three calls fails, the result is an empty descriptor, and
    // the caller has to check isValid().
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(address), size) != 0 ||
        ::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(address), &size) != 0)
        return {};
    return fd;
}

} // namespace

// Slots ending in _data fill the table for the slot of the same name, which then runs once per
// row.
class ControlBridgeDecisionsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows are judged against the three phones listed in chooseBackend(): "b" and "a" are
    // free, "c" is busy.
    void chooseBackend_data()
    {
        QTest::addColumn<QString>("wantedId");
        QTest::addColumn<QString>("wantedKind"); // its name; empty: not said
        QTest::addColumn<bool>("hasWdaAddress");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected"); // the phone's id, or the UDID
        using Kind = BackendChoice::Kind;
        QTest::newRow("named virtual phone")
            << "b"
            << "virtual-phone" << false << int(Kind::VirtualPhone) << "b";
        // Being busy rules a phone out only when the choice is left open. A phone asked for by id
        // is still chosen.
        QTest::newRow("named busy phone")
            << "c"
            << "virtual-phone" << false << int(Kind::VirtualPhone) << "c";
        // The stated kind is binding. Even with a WebDriverAgent address at hand, the unknown id
        // must not be passed on as a UDID.
        QTest::newRow("virtual phone not running is no UDID")
            << "gone"
            << "virtual-phone" << true << int(Kind::None) << "";
        QTest::newRow("USB iPhone") << "0000-1111"
                                    << "usb-iphone" << false << int(Kind::Wda) << "0000-1111";
        QTest::newRow("USB iPhone with an address")
            << "0000-1111"
            << "usb-iphone" << true << int(Kind::Wda) << "0000-1111";
        // Phone "b" is running, yet the stated kind decides before any match of ids.
        QTest::newRow("USB iPhone sharing a virtual phone's id")
            << "b"
            << "usb-iphone" << false << int(Kind::Wda) << "b";
        // Whatever else is known, a capture card's id never reaches WebDriverAgent.
        QTest::newRow("capture card") << "v4l2:/dev/video0"
                                      << "capture-card" << true << int(Kind::Uncontrollable) << "";
        QTest::newRow("capture card sharing a virtual phone's id")
            << "b"
            << "capture-card" << false << int(Kind::Uncontrollable) << "";
        // With no kind given, the id is first looked up among the running phones. The next row
        // shows what happens when that finds nothing.
        QTest::newRow("kind not said: a running phone's id")
            << "b"
            << "" << false << int(Kind::VirtualPhone) << "b";
        QTest::newRow("kind not said: any other id is a UDID")
            << "0000-1111"
            << "" << false << int(Kind::Wda) << "0000-1111";
        // "Aaa" would come first by name but is busy. Of the other two, "iphone 9" goes before
        // "iPhone 10", so case is ignored and the digits compare as numbers; a plain character
        // comparison would give "b". The known WebDriverAgent address doesn't outrank a free
        // virtual phone.
        QTest::newRow("none named: free, then by name")
            << ""
            << "" << true << int(Kind::VirtualPhone) << "a";
    }
    void chooseBackend()
    {
        QFETCH(QString, wantedId);
        QFETCH(QString, wantedKind);
        QFETCH(bool, hasWdaAddress);
        QFETCH(int, kind);
        QFETCH(QString, expected);
        const std::optional<DeviceKind> deviceKind = deviceKindNamed(wantedKind.toStdString());
        // Only an empty name may give no kind. Otherwise a misspelt kind in a row would silently
        // be tested as "not said".
        QCOMPARE(deviceKind.has_value(), !wantedKind.isEmpty());
        // The leading :: is needed because this slot has the same name as the function under test
        // and would hide it.
        const BackendChoice choice = ::chooseBackend(
            wantedId, deviceKind, hasWdaAddress,
            {phone("b", "iPhone 10"), phone("a", "iphone 9"), phone("c", "Aaa", true)});
        QCOMPARE(int(choice.kind), kind);
        // For the kinds None and Uncontrollable the expected text is empty, so this also checks
        // that no phone is handed out with them.
        QCOMPARE(choice.kind == BackendChoice::Kind::Wda ? choice.udid : choice.phone.id, expected);
    }

    void chooseBackendWithoutFreePhones()
    {
        using Kind = BackendChoice::Kind;
        // The only phone is busy and no address is known, so nothing is left to choose.
        QCOMPARE(::chooseBackend({}, {}, false, {phone("c", "Aaa", true)}).kind, Kind::None);
        // An address alone is enough for WebDriverAgent. The UDID stays empty, since nobody named
        // a phone.
        const BackendChoice choice = ::chooseBackend({}, {}, true, {});
        QCOMPARE(choice.kind, Kind::Wda);
        QVERIFY(choice.udid.isEmpty());
    }

    // Refused rows carry port 0 as a filler, which wdaAddress() doesn't compare.
    void wdaAddress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host"); // empty: refused
        QTest::addColumn<int>("port");
        QTest::newRow("host and port") << "http://192.168.1.20:8100"
                                       << "192.168.1.20" << 8100;
        QTest::newRow("trailing slash, spaces") << " http://iphone.local:9100/ "
                                                << "iphone.local" << 9100;
        QTest::newRow("default port") << "http://10.0.0.5"
                                      << "10.0.0.5" << 8100;
        // The brackets belong to the URL syntax and must be gone from the host.
        QTest::newRow("IPv6") << "http://[fe80::1]:8100"
                              << "fe80::1" << 8100;
        QTest::newRow("https") << "https://10.0.0.5:8100"
                               << "" << 0;
        QTest::newRow("no scheme") << "10.0.0.5:8100"
                                   << "" << 0;
        QTest::newRow("no host") << "http://:8100"
                                 << "" << 0;
        QTest::newRow("path") << "http://10.0.0.5:8100/status"
                              << "" << 0;
        QTest::newRow("query") << "http://10.0.0.5:8100?a=1"
                               << "" << 0;
        QTest::newRow("user") << "http://me@10.0.0.5:8100"
                              << "" << 0;
        QTest::newRow("port 0") << "http://10.0.0.5:0"
                                << "" << 0;
        // 70000 doesn't fit in 16 bits. Cut down to that size it would become 4464, a valid but
        // wrong port.
        QTest::newRow("port too large") << "http://10.0.0.5:70000"
                                        << "" << 0;
        QTest::newRow("empty") << ""
                               << "" << 0;
    }
    void wdaAddress()
    {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(int, port);
        QString error;
        const std::optional<WdaAddress> address = WdaAddress::parse(text, &error);
        if (host.isEmpty()) {
            // The conditional keeps the failure message from reading the host of an empty
            // optional.
            QVERIFY2(!address, qPrintable(address ? address->host : QString()));
            // A refusal must also explain itself: the error text is checked by its opening words
            // only, so the rest may vary from case to case.
            QVERIFY(error.startsWith(QStringLiteral("L’adresse de WebDriverAgent")));
            return;
        }
        QVERIFY2(address, qPrintable(error));
        QCOMPARE(address->host, host);
        QCOMPARE(int(address->port), port);
    }

    // This table also feeds httpResponseInPieces(). isEnd says that no more bytes will come. In
    // rows that don't end in Complete, the columns after "parse" are fillers that are not
    // compared.
    void httpResponse_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("isEnd");
        QTest::addColumn<int>("parse");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("keeps");
        QTest::addColumn<int>("consumed"); // -1: all of it
        using P = HttpResponse::Parse;
        const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        QTest::newRow("content length")
            << ok << false << int(P::Complete) << 200 << QByteArray("{}") << true << -1;
        // Only the first response is consumed. The eight bytes of "HTTP/1.1" after it remain the
        // caller's.
        QTest::newRow("followed by more") << ok + "HTTP/1.1" << false << int(P::Complete) << 200
                                          << QByteArray("{}") << true << int(ok.size());
        QTest::newRow("body not all there")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{}") << false
            << int(P::Incomplete) << 0 << QByteArray() << true << 0;
        QTest::newRow("headers not all there")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Le") << false << int(P::Incomplete) << 0
            << QByteArray() << true << 0;
        // The same bytes as in "body not all there", now with the end of the stream. Two bytes of
        // the five announced must not pass for a complete body.
        QTest::newRow("cut short by the end")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{}") << true
            << int(P::Incomplete) << 0 << QByteArray() << true << 0;
        // The chunks of 3 and 2 bytes join to the 5-byte body {"v"}. The extension after the
        // semicolon is ignored, and the trailer is consumed without showing up in the body.
        QTest::newRow("chunked, extension, trailer")
            << QByteArray("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3;x=y\r\n{\"v\r\n2\r\n\"}\r\n0\r\nX-T: 1\r\n\r\n")
            << false << int(P::Complete) << 404 << QByteArray("{\"v\"}") << true << -1;
        // All the data is there, but without the zero-size chunk the parser can't know that the
        // body has ended.
        QTest::newRow("chunked, last chunk missing")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n")
            << false << int(P::Incomplete) << 0 << QByteArray() << true << 0;
        // The value is written "Close" with a capital, so the match must ignore case.
        QTest::newRow("connection close")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: Close\r\n"
                          "Content-Length: 0\r\n\r\n")
            << false << int(P::Complete) << 200 << QByteArray() << false << -1;
        QTest::newRow("HTTP/1.0 closes")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n") << false
            << int(P::Complete) << 200 << QByteArray() << false << -1;
        // With neither a length nor chunks, only the end of the stream marks the end of the body,
        // so the connection can't be kept.
        QTest::newRow("framed by the end")
            << QByteArray("HTTP/1.1 200 OK\r\n\r\nabc") << true << int(P::Complete) << 200
            << QByteArray("abc") << false << -1;
        // Complete at the blank line, although there is no length and the stream is still open.
        // Waiting for a body here would stall on a kept connection.
        QTest::newRow("no body for 204") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false
                                         << int(P::Complete) << 204 << QByteArray() << true << -1;
        // One byte more than 1024 * 1024. The announced length alone is enough to refuse, before
        // any of the body has arrived.
        QTest::newRow("body over the bound")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n") << false
            << int(P::TooLarge) << 0 << QByteArray() << true << 0;
        // The first chunk holds 1048575 bytes, one less than the bound, and the second announces 2
        // more. Neither is too large alone, so sizes have to be added up across chunks.
        QTest::newRow("chunks over the bound")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFF\r\n") +
                   QByteArray(0xFFFFF, 'x') + "\r\n2\r\n"
            << false << int(P::TooLarge) << 0 << QByteArray() << true << 0;
        // 70000 bytes are far below the bound of 1 MiB, so the headers must have a smaller limit
        // of their own.
        QTest::newRow("endless headers")
            << QByteArray("HTTP/1.1 200 OK\r\n") + QByteArray(70000, 'a') << false
            << int(P::TooLarge) << 0 << QByteArray() << true << 0;
        // Both 1xx responses count as consumed, but status and body come from the final one.
        QTest::newRow("interim responses skipped")
            << "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok
            << false << int(P::Complete) << 200 << QByteArray("{}") << true << -1;
        QTest::newRow("interim response alone")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") << false << int(P::Incomplete) << 0
            << QByteArray() << true << 0;
        // Unlike the other 1xx codes in this table, 101 is returned to the caller instead of being
        // skipped.
        QTest::newRow("101 is final")
            << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n") << false
            << int(P::Complete) << 101 << QByteArray() << true << -1;
        // The whole response counts: trailers, interim responses and chunk framing too.
        QTest::newRow("endless trailers")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n") +
                   QByteArray("X-T: 1\r\n").repeated(150000)
            << false << int(P::TooLarge) << 0 << QByteArray() << true << 0;
        // 50000 responses of 25 bytes make 1250000 bytes, more than the bound of 1048576, without
        // a final response ever starting.
        QTest::newRow("endless interim responses")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(50000) << false
            << int(P::TooLarge) << 0 << QByteArray() << true << 0;
        // The body would be only 200000 bytes, but each chunk takes 6 bytes with its framing,
        // 1200000 in all. Counting the body alone would let this through.
        QTest::newRow("framing over the bound")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") +
                   QByteArray("1\r\nx\r\n").repeated(200000) + "0\r\n\r\n"
            << false << int(P::TooLarge) << 0 << QByteArray() << true << 0;
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << false
                                  << int(P::Malformed) << 0 << QByteArray() << true << 0;
        QTest::newRow("bad status") << QByteArray("HTTP/1.1 2x0 OK\r\n\r\n") << false
                                    << int(P::Malformed) << 0 << QByteArray() << true << 0;
        QTest::newRow("bad length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n")
                                    << false << int(P::Malformed) << 0 << QByteArray() << true << 0;
        // The lengths contradict each other, so the end of the response is ambiguous. Picking
        // either one could take body bytes for the next response.
        QTest::newRow("two lengths")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n"
                          "Content-Length: 2\r\n\r\nab")
            << false << int(P::Malformed) << 0 << QByteArray() << true << 0;
        QTest::newRow("bad chunk size")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << false
            << int(P::Malformed) << 0 << QByteArray() << true << 0;
    }
    void httpResponse()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, isEnd);
        QFETCH(int, parse);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, keeps);
        QFETCH(int, consumed);
        const HttpResponse response = HttpResponse::parseFrom(input, isEnd, qsizetype{1024} * 1024);
        QCOMPARE(int(response.parse), parse);
        // The remaining fields are compared for a complete response only.
        if (response.parse != HttpResponse::Parse::Complete)
            return;
        QCOMPARE(response.status, status);
        QCOMPARE(response.body, body);
        QCOMPARE(response.keepsConnection, keeps);
        QCOMPARE(response.consumed, consumed < 0 ? input.size() : qsizetype(consumed));
    }

    // Whatever the reads, the same response; what follows it is counted, not taken.
    void httpResponseInPieces_data() { httpResponse_data(); }
    // Uses the one-shot parse of the same input as the reference, so the expected columns of the
    // table aren't read again here.
    void httpResponseInPieces()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, isEnd);
        const HttpResponse whole = HttpResponse::parseFrom(input, isEnd, qsizetype{1024} * 1024);
        // Pieces of 1 byte split every line ending and chunk size, pieces of 3 shift the cuts, and
        // with 4096 the short rows arrive in a single call.
        for (const qsizetype piece : {1, 3, 4096}) {
            HttpResponseParser parser(qsizetype{1024} * 1024);
            // Feeding goes on after the response is complete or has failed, so the parser has to
            // put up with further bytes. The last piece is shortened to what is left of the input.
            for (qsizetype at = 0; at < input.size(); at += piece)
                parser.feed(QByteArrayView(input).sliced(at, std::min(piece, input.size() - at)));
            // Must come after the last piece. For "framed by the end" it is this call that
            // completes the response.
            if (isEnd)
                parser.finish();
            const HttpResponse& response = parser.response();
            QCOMPARE(int(response.parse), int(whole.parse));
            if (response.parse != HttpResponse::Parse::Complete)
                continue;
            QCOMPARE(response.status, whole.status);
            QCOMPARE(response.body, whole.body);
            QCOMPARE(response.consumed, whole.consumed);
            // In the row "followed by more" this is 8, the length of the trailing "HTTP/1.1".
            QCOMPARE(parser.bytesAfterResponse(), input.size() - whole.consumed);
        }
    }

    // The first address of a host name is silent (its accept queue is full, so the connection
    // attempt gets no answer): the second is still reached before the deadline.
    void silentFirstAddressLeavesTimeForTheNext()
    {
        sockaddr_in silentAddress{};
        // A backlog of 0 leaves room for a single pending connection, which the filler below takes
        // up. Nothing ever accepts it, so the queue stays full as long as both descriptors live.
        const FileDescriptor silent = listener(0, &silentAddress);
        QVERIFY(silent.isValid());
        const FileDescriptor filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        QCOMPARE(::connect(filler.get(), reinterpret_cast<sockaddr*>(&silentAddress),
                           sizeof silentAddress),
                 0);
        sockaddr_in openAddress{};
        const FileDescriptor open = listener(4, &openAddress);
        QVERIFY(open.isValid());

        // The list is built by hand from local variables, so it must not go to freeaddrinfo(). The
        // zeroed ai_next of the second entry ends it.
        addrinfo second{};
        second.ai_family = AF_INET;
        second.ai_socktype = SOCK_STREAM;
        second.ai_addr = reinterpret_cast<sockaddr*>(&openAddress);
        second.ai_addrlen = sizeof openAddress;
        // Copied before the address is replaced, so both entries share family, socket type and
        // address length.
        addrinfo first = second;
        first.ai_addr = reinterpret_cast<sockaddr*>(&silentAddress);
        first.ai_next = &second;

        using namespace std::chrono_literals;
        // The two seconds cover the whole list. If the silent address could use them all, nothing
        // would be left for the second one.
        const FileDescriptor connected =
            WdaConnection::connectToFirst(&first, IoWait::Clock::now() + 2s);
        QVERIFY(connected.isValid());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // A valid descriptor alone doesn't show which address answered, so the peer is asked for.
        QCOMPARE(::getpeername(connected.get(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
        // Both ports are in network byte order, so they compare without conversion.
        QCOMPARE(peer.sin_port, openAddress.sin_port);
    }

    void wdaKey_data()
    {
        QTest::addColumn<int>("usage");
        QTest::addColumn<QList<int>>("modifiers");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        using K = WdaKey::Kind;
        QTest::newRow("Return") << 0x28 << QList<int>() << int(K::Typed) << "\n";
        QTest::newRow("Escape") << 0x29 << QList<int>() << int(K::Typed) << "\x1b";
        QTest::newRow("Backspace") << 0x2A << QList<int>() << int(K::Typed) << "\b";
        QTest::newRow("Tab") << 0x2B << QList<int>() << int(K::Typed) << "\t";
        // The arrows have no character to type, so their text is empty and the usage itself is
        // passed on.
        for (const int arrow : {0x4F, 0x50, 0x51, 0x52})
            QTest::addRow("arrow %x", arrow) << arrow << QList<int>() << int(K::HidEvent) << "";
        // Refused even without modifiers, so a plain letter doesn't go through this path.
        QTest::newRow("letter a") << 0x04 << QList<int>() << int(K::Refused) << "";
        // The same usage is typed as a tab when no modifier is held. Refusing avoids sending a
        // plain Tab in place of the combination.
        QTest::newRow("Tab with Shift") << 0x2B << QList<int>{0xE1} << int(K::Refused) << "";
    }
    void wdaKey()
    {
        QFETCH(int, usage);
        QFETCH(QList<int>, modifiers);
        QFETCH(int, kind);
        QFETCH(QString, text);
        const WdaKey key = WdaKey::forUsage(HidUsage(usage), modifiers);
        QCOMPARE(int(key.kind), kind);
        QCOMPARE(key.text, text);
        // The usage is compared only for HidEvent, the one kind here that is carried out by usage
        // and not by text.
        if (key.kind == WdaKey::Kind::HidEvent)
            QCOMPARE(key.usage, usage);
        // A reason is present exactly when the key is refused.
        QCOMPARE(key.reason.isEmpty(), key.kind != WdaKey::Kind::Refused);
    }

    // Thinning keeps the ends, the corners and the pauses, and drops what a straight, evenly
    // paced move replays anyway.
    void thin_data()
    {
        QTest::addColumn<Samples>("samples");
        QTest::addColumn<Samples>("expected");
        QTest::newRow("two samples")
            << Samples{{0, 0, 0}, {10, 0, 10}} << Samples{{0, 0, 0}, {10, 0, 10}};
        QTest::newRow("straight, even pace")
            << Samples{{0, 0, 0}, {10, 0, 10}, {20, 0, 20}, {30, 0, 30}}
            << Samples{{0, 0, 0}, {30, 0, 30}};
        // Deviations of 0.5 to either side stay within the default tolerance, so the middle
        // samples go.
        QTest::newRow("jitter under the tolerance")
            << Samples{{0, 0, 0}, {10, 0.5, 10}, {20, -0.5, 20}, {30, 0, 30}}
            << Samples{{0, 0, 0}, {30, 0, 30}};
        // Only the sample at the corner survives between the ends, as each leg is straight and
        // even.
        QTest::newRow("corner")
            << Samples{{0, 0, 0}, {10, 0, 10}, {20, 0, 20}, {20, 10, 30}, {20, 20, 40}}
            << Samples{{0, 0, 0}, {20, 0, 20}, {20, 20, 40}};
        // All points lie on one line, so distance from the path alone would drop the sample at
        // time 20. But a single even move to 20 in 500 would be at 0.8 by then, not at 20, so the
        // sample has to stay.
        QTest::newRow("straight, then a rest before lifting")
            << Samples{{0, 0, 0}, {10, 0, 10}, {20, 0, 20}, {20, 0, 500}}
            << Samples{{0, 0, 0}, {20, 0, 20}, {20, 0, 500}};
        // The mirror case: one even move over 620 would already be at about 19.4 at time 600,
        // while the finger was still at 0.
        QTest::newRow("held, then dragged")
            << Samples{{0, 0, 0}, {0, 0, 600}, {10, 0, 610}, {20, 0, 620}}
            << Samples{{0, 0, 0}, {0, 0, 600}, {20, 0, 620}};
    }
    void thin()
    {
        QFETCH(Samples, samples);
        QFETCH(Samples, expected);
        QCOMPARE(TouchGesture::thin(samples), expected);
    }

    // A long wiggly path fits the bound and keeps its ends and its total time.
    void thinBoundsTheMoves()
    {
        // 501 samples on a circle of radius 80, 0.05 radians apart, make about four turns in a
        // total time of 4000. There is no straight stretch to drop for free.
        Samples circle;
        for (int i = 0; i <= 500; ++i)
            circle.append(
                {100 + 80 * std::cos(i * 0.05), 100 + 80 * std::sin(i * 0.05), qint64(i) * 8});
        const Samples thinned = TouchGesture::thin(circle, 1.0, 48);
        // The bound counts moves, and n samples make n - 1 moves.
        QVERIFY(thinned.size() - 1 <= 48);
        // Keeps a result that merely joins the two ends from passing.
        QVERIFY(thinned.size() > 10);
        QCOMPARE(thinned.first(), circle.first());
        // The comparison covers the time too, so the last sample must still be at 4000.
        QCOMPARE(thinned.last(), circle.last());
    }

    void pointerActions_data()
    {
        QTest::addColumn<Samples>("samples");
        QTest::addColumn<QStringList>("types");
        QTest::addColumn<QList<int>>("durations"); // of the pauses and moves after the press
        // No movement at all, so the three samples become one pause of 92, the time of the last
        // one.
        QTest::newRow("tap") << Samples{{50, 60, 0}, {50, 60, 90}, {50, 60, 92}}
                             << QStringList{"pointerMove", "pointerDown", "pause", "pointerUp"}
                             << QList<int>{92};
        // The finger strays by one unit each way and comes back. That must count as holding still,
        // since a move in between could turn the long press into a drag.
        QTest::newRow("long press, a tremble")
            << Samples{{50, 60, 0}, {51, 61, 400}, {50, 60, 900}}
            << QStringList{"pointerMove", "pointerDown", "pause", "pointerUp"} << QList<int>{900};
        // The sample at 40 lies halfway in both place and time and is thinned out, leaving one
        // move of 80. The stop from 80 to 82 stays as a move to the same place, so the finger
        // rests before it lifts.
        QTest::newRow("swipe") << Samples{{50, 600, 0}, {50, 400, 40}, {50, 200, 80}, {50, 200, 82}}
                               << QStringList{"pointerMove", "pointerDown", "pointerMove",
                                              "pointerMove", "pointerUp"}
                               << QList<int>{80, 2};
    }
    void pointerActions()
    {
        QFETCH(Samples, samples);
        QFETCH(QStringList, types);
        QFETCH(QList<int>, durations);
        const QJsonObject request = TouchGesture::pointerActions(samples);
        const QJsonObject finger = request[QStringLiteral("actions")].toArray()[0].toObject();
        QCOMPARE(finger[QStringLiteral("type")].toString(), QStringLiteral("pointer"));
        QCOMPARE(finger[QStringLiteral("parameters")]
                     .toObject()[QStringLiteral("pointerType")]
                     .toString(),
                 QStringLiteral("touch"));
        const QJsonArray actions = finger[QStringLiteral("actions")].toArray();
        QStringList actual;
        QList<int> actualDurations;
        for (qsizetype i = 0; i < actions.size(); ++i) {
            const QJsonObject action = actions[i].toObject();
            actual.append(action[QStringLiteral("type")].toString());
            // Skips the opening move and the press. The final pointerUp adds nothing either, as it
            // has no duration to collect.
            if (i >= 2 && action.contains(QStringLiteral("duration")))
                actualDurations.append(action[QStringLiteral("duration")].toInt());
        }
        QCOMPARE(actual, types);
        QCOMPARE(actualDurations, durations);
        // The first action places the finger before it goes down, so it must be at the first
        // sample.
        const QJsonObject press = actions[0].toObject();
        QCOMPARE(press[QStringLiteral("x")].toDouble(), samples.first().x);
        QCOMPARE(press[QStringLiteral("y")].toDouble(), samples.first().y);
        // With -1 as the default, a missing duration fails here and isn't mistaken for an explicit
        // 0.
        QCOMPARE(press[QStringLiteral("duration")].toInt(-1), 0);
    }
};

QTEST_MAIN(ControlBridgeDecisionsTest)
#include "tst_controlbridge_decisions.moc"
