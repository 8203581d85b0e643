// MediaSource's log form of a camera URL: no password may show, however the URL is written.
#include "url_mask.h"

#include <gtest/gtest.h>

using media_source::MaskUrl;

TEST(MaskUrl, HidesUserInformationUpToTheLastAtWhateverThePasswordHolds)
{
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"rtsp://admin:secret@cam/s", "rtsp://***@cam/s"},
        {"rtsp://admin@cam:554/s", "rtsp://***@cam:554/s"},
        {"rtsp://admin:se/cret@cam/s", "rtsp://***@cam/s"},
        {"rtsp://admin:se?cret@cam/s", "rtsp://***@cam/s"},
        {"rtsp://admin:se#cret@cam/s", "rtsp://***@cam/s"},
        {"rtsp://admin:s@c/r?e#t@cam:554/s?x=1", "rtsp://***@cam:554/s?x=1"},
        {"rtsp:admin:secret@cam/s", "rtsp:***@cam/s"},
        {"RTSPS://admin:secret@cam/s", "RTSPS://***@cam/s"},
        {"rtsp://cam/s", "rtsp://cam/s"},
        {"rtsp://cam:554/s?channel=1&subtype=0", "rtsp://cam:554/s?channel=1&subtype=0"},
        {"file:clips/a@b.mp4", "file:clips/a@b.mp4"},
        {"clips/me@home.mp4", "clips/me@home.mp4"},
        {"clips/yard.mp4", "clips/yard.mp4"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskUrl(c.url), c.shown) << c.url;
}

TEST(MaskUrl, HidesCredentialQueryParametersOfAnyCase)
{
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://camera.example/snap.cgi?user=admin&password=secret",
         "http://camera.example/snap.cgi?user=***&password=***"},
        {"http://cam/v?USERNAME=a&Pass=b&PWD=c&passwd=d&token=e&api_key=f&auth=g&chn=1",
         "http://cam/v?USERNAME=***&Pass=***&PWD=***&passwd=***&token=***&api_key=***&auth=***&chn=1"},
        {"http://cam/v?chn=1&pass%77ord=x", "http://cam/v?chn=1&pass%77ord=***"},
        {"http://cam/v?a=1;pwd=x#y&b=2", "http://cam/v?a=1;pwd=***&b=2"},
        {"http://cam/v?password=&x=1", "http://cam/v?password=&x=1"},
        // Both at once, and '@' in a query value: whatever may be a password is hidden, host or not.
        {"rtsp://u:p@cam/s?token=abc", "rtsp://***@cam/s?token=***"},
        {"rtsp://admin:p?ss@cam/s?key=abc", "rtsp://***@cam/s?key=***"},
        {"http://cam/cgi?user=me@home&pwd=x", "http://***&pwd=***"},
        {"rtsp://admin:a?key=b@cam/s", "rtsp://***"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskUrl(c.url), c.shown) << c.url;
}
