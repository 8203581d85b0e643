// WebView on the plugin author's harness: the server it opens on a free port of 127.0.0.1, its
// routes over a recordings folder shaped like the recorder's, ranges, and its refusals.
#include "recording_folder.h"
#include "web_client.h"

#include <dvrcore/harness.h>
#include <dvrcore/media.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <crypt.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace web::test;

constexpr int64_t DAY_NS = int64_t{86400} * 1'000'000'000;

class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/web_view_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(chdir(folder_.c_str()), 0);
        const auto day = folder_ / "rec" / "cam" / "1970-01-02";
        WriteFile(day / "index.txt", "00-00-00.mp4 " + std::to_string(DAY_NS) + " 100 112 complete 1 1\n" +
                                         "link.mp4 " + std::to_string(DAY_NS + 200) + " 0 112 complete 2 2\n");
        WriteFile(day / "00-00-00.mp4", FragmentedFile());
        WriteFile(folder_ / "rec" / "cam" / "secret.mp4", FragmentedFile());
        std::filesystem::create_symlink(folder_ / "rec" / "cam" / "secret.mp4", day / "link.mp4");
    }
    void TearDown() override
    {
        if (h_ != nullptr) {
            char report[4096] = "";
            EXPECT_EQ(dvr_harness_teardown(h_, report, sizeof report), 0u) << report;
        }
        EXPECT_EQ(chdir("/"), 0);
        std::filesystem::remove_all(folder_);
    }

    // Writes web_view.xml (attributes and users inside <WebView>) and opens the plugin: its port, or 0
    // when Open failed (saying expectedFailure at the failure level, when given).
    uint16_t Open(const std::string& attributes, const std::string& users = "", const char* expectedFailure = nullptr)
    {
        WriteFile(folder_ / "web_view.xml",
                  "<WebView port=\"0\" recordings=\"rec\" " + attributes + ">" + users + "</WebView>\n");
        h_ = dvr_harness_new(WEB_VIEW_PLUGIN);
        if (expectedFailure != nullptr)
            dvr_harness_expect_log(h_, 100, expectedFailure);
        EXPECT_EQ(dvr_harness_load(h_), DVR_HARNESS_OK) << dvr_harness_load_refusal(h_);
        if (dvr_harness_open(h_) != DVR_HARNESS_OK)
            return 0;
        for (size_t i = 0; i < dvr_harness_event_count(h_, EVT_LOG); ++i) {
            const std::string line = static_cast<const char*>(dvr_harness_event_at(h_, EVT_LOG, i)->data);
            const size_t at = line.find("://127.0.0.1:");
            if (at != std::string::npos)
                return static_cast<uint16_t>(std::stoi(line.substr(at + 13)));
        }
        ADD_FAILURE() << "no line names the port";
        return 0;
    }

    std::filesystem::path folder_;
    dvr_harness* h_ = nullptr;
};

TEST_F(WebViewTest, RoutesAnswerWithWhatThePluginKnowsAndTheIndexLists)
{
    const uint16_t port = Open("");
    ASSERT_NE(port, 0);
    _DvrMediaParams params{};
    params.size = sizeof params;
    params.version = DVR_MEDIA_PARAMS_VERSION;
    params.camera = 3;
    params.generation = 1;
    params.videoCodec = DVR_CODEC_H264;
    params.width = 160;
    params.height = 120;
    std::strcpy(params.name, "cam");
    _EventParmsIn event = DvrMediaParamsEvent(0x00A20000, &params, sizeof params);
    uint32_t keep = 1;
    ASSERT_EQ(dvr_harness_push(h_, &event, &keep), DVR_HARNESS_OK);
    EXPECT_EQ(keep, 0u);

    const Answer cameras = Fetch(port, "/api/cameras");
    EXPECT_EQ(cameras.status, 200);
    EXPECT_EQ(cameras.Header("Content-Type"), "application/json");
    EXPECT_NE(cameras.body.find("\"name\":\"cam\""), std::string::npos) << cameras.body;
    EXPECT_NE(cameras.body.find("\"width\":160"), std::string::npos) << cameras.body;
    EXPECT_EQ(Fetch(port, "/api/status").status, 200);

    // A name that is not UTF-8, from a plugin that broke the convention, does not break the answer.
    params.camera = 4;
    std::strcpy(params.name, "bad\xff");
    event = DvrMediaParamsEvent(0x00A20000, &params, sizeof params);
    ASSERT_EQ(dvr_harness_push(h_, &event, &keep), DVR_HARNESS_OK);
    EXPECT_EQ(Fetch(port, "/api/cameras").status, 200);
    EXPECT_EQ(Fetch(port, "/api/status").status, 200);

    const Answer listed = Fetch(port, "/api/recordings?camera=cam&from=0&to=" + std::to_string(2 * DAY_NS));
    EXPECT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find("\"url\":\"/recordings/cam/1970-01-02/00-00-00.mp4\""), std::string::npos)
        << listed.body;
    EXPECT_NE(listed.body.find("\"state\":\"complete\""), std::string::npos) << listed.body;
    EXPECT_EQ(Fetch(port, "/api/recordings?camera=../etc").status, 400);
    EXPECT_EQ(Fetch(port, "/api/recordings?camera=cam&from=x").status, 400);
    EXPECT_EQ(Fetch(port, "/nothing").status, 404);
    EXPECT_EQ(Fetch(port, "/api/status", "", "DELETE").status, 405);

    // Without users, a request naming another host (a page of another site whose name was pointed
    // at 127.0.0.1) gets nothing.
    const int fd = Connect(port);
    std::string received;
    ASSERT_TRUE(SendAll(fd, "GET /api/cameras HTTP/1.1\r\nHost: evil.example:8080\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(10), &received));
    close(fd);
    EXPECT_EQ(received.rfind("HTTP/1.1 403", 0), 0u) << received;
    EXPECT_EQ(received.find("\"name\""), std::string::npos) << received;
}

TEST_F(WebViewTest, StatusCarriesTheCoresThrottlingAndEachCamerasFlowAndFiles)
{
    const uint16_t port = Open("");
    ASSERT_NE(port, 0);
    std::string document = "<?xml version=\"1.0\" ?><oDVR><Memory ID=\"-2147483648\" Throttling=\"1\" Time=\"5\" "
                           "/></oDVR>";
    _EventParmsIn status = DvrEventParmsIn(CORE_PROVIDER_ID, EVT_STATUS, EVF_CORE_DOCUMENT);
    status.data = document.data();
    status.len = static_cast<uint32_t>(document.size());
    ASSERT_EQ(dvr_harness_push(h_, &status, nullptr), DVR_HARNESS_OK);

    _DvrMediaParams params{};
    params.size = sizeof params;
    params.version = DVR_MEDIA_PARAMS_VERSION;
    params.camera = 2;
    params.generation = 1;
    std::strcpy(params.name, "cam");
    _EventParmsIn event = DvrMediaParamsEvent(0x00A20000, &params, sizeof params);
    ASSERT_EQ(dvr_harness_push(h_, &event, nullptr), DVR_HARNESS_OK);
    struct {
        _DvrMediaFrame header;
        char bytes[10];
    } frame{};
    frame.header.size = sizeof frame.header;
    frame.header.version = DVR_MEDIA_FRAME_VERSION;
    frame.header.camera = 2;
    frame.header.flags = DVR_MEDIA_KEY_FRAME;
    for (uint32_t sequence : {0u, 3u}) { // two frames missing, while the core throttles
        frame.header.sequence = sequence;
        event = DvrMediaFrameEvent(0x00A20000, EVT_VIDEO, &frame.header, sizeof frame);
        ASSERT_EQ(dvr_harness_push(h_, &event, nullptr), DVR_HARNESS_OK);
    }

    const Answer answer = Fetch(port, "/api/status");
    EXPECT_EQ(answer.status, 200);
    for (const std::string& figure : std::vector<std::string>{
             "\"throttling\":true", "\"throttlingStarts\":1",
             "\"residentBytes\":", "\"missing\":{\"other\":0,\"throttled\":2}",
             "\"lastFrameAgeMs\":", "\"recording\":false", "\"files\":2", "\"oldestNs\":" + std::to_string(DAY_NS)})
        EXPECT_NE(answer.body.find(figure), std::string::npos) << figure << " in " << answer.body;
    EXPECT_NE(Fetch(port, "/api/cameras").body.find("\"recording\":false"), std::string::npos);
}

TEST_F(WebViewTest, RecordingsAreServedWholeOrByRangeAndNothingElseIs)
{
    const uint16_t port = Open("");
    ASSERT_NE(port, 0);
    const std::string file = FragmentedFile();
    const std::string url = "/recordings/cam/1970-01-02/00-00-00.mp4";
    const Answer whole = Fetch(port, url);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, file);
    EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
    EXPECT_NE(whole.Header("ETag"), "");
    EXPECT_NE(whole.Header("Last-Modified"), "");
    EXPECT_EQ(whole.Header("X-Content-Type-Options"), "nosniff");

    const Answer part = Fetch(port, url, "Range: bytes=40-55\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, file.substr(40, 16));
    EXPECT_EQ(part.Header("Content-Range"), "bytes 40-55/" + std::to_string(file.size()));
    EXPECT_EQ(part.Header("ETag"), whole.Header("ETag"));
    const Answer tail = Fetch(port, url, "Range: bytes=-10\r\n");
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, file.substr(file.size() - 10));
    const Answer beyond = Fetch(port, url, "Range: bytes=" + std::to_string(file.size()) + "-\r\n");
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + std::to_string(file.size()));
    // Validators: a range of another version of the file gets the whole file; a known one, 304.
    const std::string etag = whole.Header("ETag");
    EXPECT_EQ(Fetch(port, url, "Range: bytes=40-55\r\nIf-Range: " + etag + "\r\n").status, 206);
    const Answer changed = Fetch(port, url, "Range: bytes=40-55\r\nIf-Range: \"another\"\r\n");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, file);
    const Answer unchanged = Fetch(port, url, "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");

    for (const char* refused :
         {"/recordings/cam/1970-01-02/link.mp4", // a symlink the index names
          "/recordings/cam/1970-01-02/../secret.mp4", "/recordings/cam/../cam/1970-01-02/00-00-00.mp4",
          "/recordings/cam/1970-01-02/%2e%2e%2fsecret.mp4", "/recordings/cam/1970-01-02/index.txt",
          "/recordings/cam/1970-01-02/missing.mp4"})
        EXPECT_EQ(Fetch(port, refused).status, 404) << refused;
}

// A crypt hash of password, as `openssl passwd -6` makes one.
std::string HashOf(const char* password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt), nullptr);
    crypt_data data{};
    return crypt_r(password, salt, &data);
}

TEST_F(WebViewTest, WithUsersEveryRouteButTheLoginNeedsASession)
{
    const uint16_t port = Open("", "<User name=\"alice\" hash=\"" + HashOf("s3cret word") + "\"/>");
    ASSERT_NE(port, 0);
    EXPECT_EQ(Fetch(port, "/api/cameras").status, 401);
    EXPECT_EQ(Fetch(port, "/recordings/cam/1970-01-02/00-00-00.mp4").status, 401);
    EXPECT_EQ(Fetch(port, "/nothing").status, 401); // not even what exists is told
    // Basic credentials over plain HTTP are not taken.
    EXPECT_EQ(Fetch(port, "/api/cameras", "Authorization: Basic YWxpY2U6czNjcmV0IHdvcmQ=\r\n").status, 401);

    const Answer login = Fetch(port, "/api/login", "Content-Type: application/json\r\n", "POST",
                               "{\"name\":\"alice\",\"password\":\"s3cret word\"}");
    ASSERT_EQ(login.status, 200);
    const std::string cookie = login.Header("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie; // not over plain HTTP
    const std::string session = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(Fetch(port, "/api/cameras", "Cookie: " + session + "\r\n").status, 200);
    EXPECT_EQ(Fetch(port, "/api/cameras", "Cookie: " + session + "x\r\n").status, 401);

    // A wrong password pauses the address: even the right one is not checked then.
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    EXPECT_EQ(Fetch(port, "/api/login", form, "POST", "name=alice&password=wrong").status, 401);
    const Answer paused = Fetch(port, "/api/login", form, "POST", "name=alice&password=s3cret+word");
    EXPECT_EQ(paused.status, 429);
    EXPECT_NE(paused.Header("Retry-After"), "");
    for (size_t i = 0; i < dvr_harness_event_count(h_, EVT_LOG); ++i) {
        const std::string line = static_cast<const char*>(dvr_harness_event_at(h_, EVT_LOG, i)->data);
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find(session.substr(12)), std::string::npos) << line;
    }
}

// One request over TLS to 127.0.0.1:port (the certificate is not checked); the status and a header.
std::pair<int, std::string> FetchTls(uint16_t port, const std::string& target, const std::string& authorization,
                                     const std::string& header)
{
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context io;
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(stream).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    stream.handshake(boost::asio::ssl::stream_base::client);
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!authorization.empty())
        request.set(http::field::authorization, authorization);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {response.result_int(), std::string(response[header])};
}

TEST_F(WebViewTest, OverTlsBasicCredentialsAreTakenAndTheServerAsksForThem)
{
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 "
                             "-subj /CN=127.0.0.1 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const uint16_t port = Open("certificate=\"cert.pem\" key=\"key.pem\"",
                               "<User name=\"alice\" hash=\"" + HashOf("s3cret word") + "\"/>");
    ASSERT_NE(port, 0);
    const auto refused = FetchTls(port, "/api/cameras", "", "WWW-Authenticate");
    EXPECT_EQ(refused.first, 401);
    EXPECT_NE(refused.second.find("Basic"), std::string::npos);
    // "alice:s3cret word"
    EXPECT_EQ(FetchTls(port, "/api/cameras", "Basic YWxpY2U6czNjcmV0IHdvcmQ=", "").first, 200);
    EXPECT_EQ(FetchTls(port, "/api/cameras", "Basic YWxpY2U6d3Jvbmc=", "").first, 401);
    EXPECT_EQ(Fetch(port, "/api/cameras").status, 0) << "plain HTTP was answered on the TLS port";
}

TEST_F(WebViewTest, ListeningBeyondLoopbackWithoutUsersOpensNothing)
{
    EXPECT_EQ(Open("address=\"0.0.0.0\"", "", "without a password"), 0);
}

} // namespace
