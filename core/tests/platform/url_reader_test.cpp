/*
 * Checks reading file and http URLs under a size cap, and decoding a picture to RGBA. The file
 * cases use a scratch folder; the HTTP cases talk to a small server whose own thread gives fixed
 * answers until its destructor stops it.
 */
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/image_decoder.hpp"
#include "platform/url_reader.hpp"
#include "support/core_process.hpp"
#include "support/test_paths.hpp"

namespace velkora::platform {
namespace {

namespace asio = boost::asio;

// An HTTP/1.1 server on 127.0.0.1 that answers each path with a fixed response, one connection
// at a time, until it is destroyed.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::map<std::string, std::string> responses)
        : responses_(std::move(responses)), acceptor_(context_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        // The acceptor already listens when the thread starts, so a client may connect before
        // serve() reaches its first accept.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttpServer() {
        // The thread may be blocked in accept, where it cannot see the flag. The flag is therefore
        // set first and a connection made after it, so that the accept returns and finds it set.
        stopping_ = true;
        boost::system::error_code ignored;
        asio::ip::tcp::socket poke(context_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    std::string url(const std::string& path) const {
        // The acceptor asked for port 0, which lets the system choose a free one; the real number
        // is read back here.
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }

private:
    void serve() {
        while (!stopping_) {
            asio::ip::tcp::socket socket(context_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            asio::streambuf request;
            asio::read_until(socket, request, "\r\n\r\n", ec);
            // A client that hangs up before its headers are complete gets no answer, and the
            // server goes on with the next.
            if (ec) continue;
            std::string head(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
            // The path lies between the first two spaces: in "GET /art HTTP/1.1" they are at 3 and
            // 8, so start is 4 and the length 4.
            const auto start = head.find(' ') + 1;
            const std::string path = head.substr(start, head.find(' ', start) - start);
            auto found = responses_.find(path);
            const std::string response =
                found != responses_.end() ? found->second : "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
            // A failed write is ignored, as a client may close early once a body is too large for
            // it. The socket closes at the end of each round, which also ends a body sent without
            // a length.
            asio::write(socket, asio::buffer(response), ec);
        }
    }

    std::map<std::string, std::string> responses_;
    // Declared before the acceptor, which is built on it and has to be destroyed first.
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Without Content-Length the body ends where the connection closes, so a reader learns its size
// only by receiving it.
std::string ok(const std::string& body, bool with_length = true) {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (with_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

TEST(UrlReader, ReadsLocalFilesOfFileUrls) {
    test::TempDir dir;
    test::write_file(dir.path() / "cover art.png", "bytes");
    // One byte more than the cap of 100 used below.
    test::write_file(dir.path() / "big", std::string(101, 'x'));
    ::mkfifo((dir.path() / "pipe").c_str(), 0600);
    const std::string base = dir.path().string();

    // The scheme may be in capitals, localhost counts as this machine, and the query is not part
    // of the file name. An escape that is cut short (%2) or gives a NUL byte (%00) makes the URL
    // invalid.
    const std::pair<std::string, std::expected<std::string, std::string>> cases[] = {
        {"file://" + base + "/cover%20art.png", "bytes"},
        {"FILE://localhost" + base + "/cover%20art.png?size=1", "bytes"},
        {"file://" + base + "/big", std::unexpected(std::string("larger than 100 bytes"))},
        {"file://" + base + "/pipe", std::unexpected(std::string("not a regular file"))},
        {"file://" + base, std::unexpected(std::string("not a regular file"))},
        {"file://" + base + "/missing", std::unexpected(std::string("not a regular file"))},
        {"file://elsewhere" + base + "/big", std::unexpected(std::string("not a local file URL"))},
        {"file://" + base + "/cover%2", std::unexpected(std::string("not a local file URL"))},
        {"file://" + base + "/a%00b", std::unexpected(std::string("not a local file URL"))},
        {"ftp://127.0.0.1/x", std::unexpected(std::string("unsupported URL"))},
        {"data:image/png;base64,AAAA", std::unexpected(std::string("unsupported URL"))},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(read_url_bytes(url, 100), expected) << url;
}

TEST(UrlReader, DownloadsHttpWithinTheSizeCap) {
    test::TempDir dir;
    // This file exists, so the redirect to it below must fail because of where it leads and not
    // because nothing is there.
    test::write_file(dir.path() / "local", "local bytes");
    LoopbackHttpServer server({
        {"/art", ok("picture")},
        {"/moved", "HTTP/1.1 302 Found\r\nConnection: close\r\nLocation: /art\r\nContent-Length: 0\r\n\r\n"},
        {"/elsewhere", "HTTP/1.1 302 Found\r\nConnection: close\r\nLocation: file://" + dir.path().string() + "/local\r\nContent-Length: 0\r\n\r\n"},
        {"/declared-large", ok(std::string(200, 'x'))},
        {"/undeclared-large", ok(std::string(200, 'x'), false)},
    });
    EXPECT_EQ(read_url_bytes(server.url("/art"), 100), "picture");
    EXPECT_EQ(read_url_bytes(server.url("/moved"), 100), "picture");
    EXPECT_FALSE(read_url_bytes(server.url("/elsewhere"), 100));
    EXPECT_FALSE(read_url_bytes(server.url("/missing"), 100));
    EXPECT_EQ(read_url_bytes(server.url("/declared-large"), 100).error(), "larger than 100 bytes");
    EXPECT_EQ(read_url_bytes(server.url("/undeclared-large"), 100).error(), "larger than 100 bytes");

    // The flag is set before the call, so the same URL that was read above now fails.
    std::atomic<bool> cancelled{true};
    EXPECT_FALSE(read_url_bytes(server.url("/art"), 100, &cancelled));
}

TEST(ImageDecoder, DecodesToRgbaAndRefusesHugePictures) {
    auto png = test::read_file(std::string(velkora::test::fixtures_dir()) + "/resource/cover_4x2.png");
    auto image = decode_image_rgba(std::span(reinterpret_cast<const unsigned char*>(png.data()), png.size()));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 4u);
    EXPECT_EQ(image->height, 2u);
    ASSERT_EQ(image->rgba.size(), 32u);
    // Four bytes a pixel and four pixels a row: row 1 starts at byte 16, so byte 20 is its second
    // pixel. The last three pixels are compared, the final one with alpha 0x80.
    EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.begin() + 20, image->rgba.end()),
              (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 255, 255, 255, 0, 255, 255, 0, 255, 0x80}));

    // A BMP header that claims 20000 x 20000 pixels is refused before anything is decoded.
    std::vector<unsigned char> bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0,
                                      0x20, 0x4e, 0, 0, 0x20, 0x4e, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0};
    // The sizes are stored low byte first: 20 4e is 0x4e20 = 20000. The data ends after the 54
    // header bytes, with no pixels behind them.
    bmp.resize(54, 0);
    EXPECT_FALSE(decode_image_rgba(bmp));
}

}  // namespace
}  // namespace velkora::platform
