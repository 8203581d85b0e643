// The RTSP session's text: responses and interleaved media in one stream, authentication, URLs,
// the media a description offers and the set-up's answers.
#include "rtsp_messages.h"

#include <gtest/gtest.h>

using namespace media_source;

TEST(RtspMessages, ResponsesAndPacketsAreTakenWholeFromTheStreamAndAnythingElseIsSkipped)
{
    const std::string response =
        "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 5\r\nSession: 42;timeout=30\r\n\r\nv=0\r\n";
    const std::string packet = std::string("$\x01\x00\x03", 4) + "abc";
    const std::string stream = response + packet + "x";

    InterleavedItem item = NextInterleaved(stream);
    ASSERT_EQ(item.kind, InterleavedItem::Response);
    EXPECT_EQ(item.consumed, response.size());
    EXPECT_EQ(item.response.status, 200);
    EXPECT_EQ(item.response.Header("cseq"), "3");
    EXPECT_EQ(item.response.body, "v=0\r\n");
    EXPECT_EQ(SessionOf(*item.response.Header("Session")), (std::pair<std::string, int>("42", 30)));
    EXPECT_EQ(SessionOf("ABC"), (std::pair<std::string, int>("ABC", 60)));

    item = NextInterleaved(std::string_view(stream).substr(response.size()));
    ASSERT_EQ(item.kind, InterleavedItem::Packet);
    EXPECT_EQ(item.channel, 1);
    EXPECT_EQ(item.offset, 4u);
    EXPECT_EQ(item.length, 3u);
    EXPECT_EQ(item.consumed, 7u);

    // Cut anywhere, a packet or a response needs more; a stray byte is skipped.
    for (size_t cut = 0; cut < response.size(); ++cut)
        EXPECT_EQ(NextInterleaved(response.substr(0, cut)).kind, InterleavedItem::NeedMore) << cut;
    for (size_t cut = 0; cut < packet.size(); ++cut)
        EXPECT_EQ(NextInterleaved(packet.substr(0, cut)).kind, InterleavedItem::NeedMore) << cut;
    EXPECT_EQ(NextInterleaved("x").kind, InterleavedItem::Skip);
    EXPECT_EQ(NextInterleaved("RTSX").kind, InterleavedItem::Skip);
    EXPECT_EQ(NextInterleaved("RTSP/1.0 2x0 OK\r\n\r\n").kind, InterleavedItem::Skip);
    EXPECT_EQ(NextInterleaved("RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n").kind, InterleavedItem::Skip);
    EXPECT_EQ(NextInterleaved("RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n").kind, InterleavedItem::Skip);
    EXPECT_EQ(NextInterleaved("RTSP/1.0 200 OK\r\n" + std::string(kMaxRtspHeaderBytes + 1, 'a')).kind,
              InterleavedItem::Skip);
}

TEST(RtspMessages, DigestIsPreferredAndAnsweredAsTheStandardsExampleIsBasicOtherwise)
{
    // The example of RFC 2617, section 3.5.
    const auto digest =
        ParseChallenge({"Basic realm=\"x\"", "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                             "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""});
    ASSERT_TRUE(digest && digest->digest && digest->qopAuth);
    const std::string answer =
        AuthorizationFor(*digest, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b");
    EXPECT_NE(answer.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("nc=00000001, cnonce=\"0a4f113b\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos) << answer;

    const auto basic = ParseChallenge({"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", "Basic realm=\"cam\""});
    ASSERT_TRUE(basic && !basic->digest);
    EXPECT_EQ(AuthorizationFor(*basic, "Aladdin", "open sesame", "DESCRIBE", "rtsp://h/", 1, ""),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_FALSE(ParseChallenge({"Bearer x", "Digest realm=\"r\""})); // a digest without a nonce
}

TEST(RtspMessages, UrlsGiveTheirPartsAndAreSentWithoutCredentials)
{
    auto url = ParseRtspUrl("rtsp://ad%40min:p%3Ass@cam.local:8554/live/main?profile=1");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->user, "ad@min");
    EXPECT_EQ(url->password, "p:ss");
    EXPECT_EQ(url->WithoutCredentials(), "rtsp://cam.local:8554/live/main?profile=1");
    url = ParseRtspUrl("rtsp://[::1]/stream");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "::1");
    EXPECT_EQ(url->WithoutCredentials(), "rtsp://[::1]:554/stream");
    EXPECT_EQ(ParseRtspUrl("rtsp://host")->path, "/");
    for (const char* bad :
         {"rtsps://host/", "rtsp://", "rtsp://host:0/", "rtsp://host:99999/", "rtsp://[::1/x", "rtsp://:554/"})
        EXPECT_FALSE(ParseRtspUrl(bad)) << bad;
}

TEST(RtspMessages, TheFirstVideoAndAudioAreSetUpAtTheirControlUrlsAndTheRestIsLeftOut)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=cam\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                            "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\na=control:meta\r\n"
                            "m=audio 0 RTP/AVP 8\r\na=control:rtsp://other/track=2\r\n"
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"
                            "m=video 0 RTP/AVP 97\r\na=control:track3\r\n";
    const auto offer = SelectMedia(sdp, "rtsp://cam/live/");
    ASSERT_TRUE(offer);
    ASSERT_EQ(offer->media.size(), 2u);
    EXPECT_TRUE(offer->media[0].video);
    EXPECT_EQ(offer->media[0].payloadType, 96);
    EXPECT_EQ(offer->media[0].control, "rtsp://cam/live/track1");
    EXPECT_EQ(offer->media[1].control, "rtsp://other/track=2");
    EXPECT_EQ(offer->description, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=cam\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                                  "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"
                                  "m=audio 0 RTP/AVP 8\r\na=control:rtsp://other/track=2\r\n");
    EXPECT_EQ(SelectMedia("v=0\nm=video 0 RTP/AVP 96\na=control:*\n", "rtsp://cam/s")->media[0].control,
              "rtsp://cam/s");
    EXPECT_FALSE(SelectMedia("v=0\r\nm=video 0 RTP/SAVP 96\r\n", "rtsp://cam/"));
    EXPECT_FALSE(SelectMedia("v=0\r\nm=audio 0 RTP/AVP 300\r\n", "rtsp://cam/"));

    EXPECT_EQ(InterleavedChannels("RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=1"), (std::pair<int, int>(2, 3)));
    EXPECT_EQ(InterleavedChannels("RTP/AVP/TCP;interleaved=4"), (std::pair<int, int>(4, 5)));
    EXPECT_FALSE(InterleavedChannels("RTP/AVP;unicast;client_port=5000-5001"));
    EXPECT_FALSE(InterleavedChannels("RTP/AVP/TCP;interleaved=300-301"));
}
