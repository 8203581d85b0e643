// MediaSource on the plugin author's harness: a looped clip made by the ffmpeg tool, the core's
// refusals, an RTSP camera that cannot connect, one whose server never answers, and a missing
// configuration.
#include "fault_injection.h"

#include <dvrcore/harness.h>
#include <dvrcore/media.h>
#include <gtest/gtest.h>

#include "support/bounded_wait.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A name lookup of "stuck.invalid" by anyone in this process, the plugin's FFmpeg included (the
// test binary exports its symbols): it waits until the test releases it, as a lookup whose name
// server never answers, and then fails. Every other name goes to the system's resolver.
struct StuckResolver {
    std::mutex lock; // guards inside and released
    std::condition_variable changed;
    int inside = 0;
    bool released = false;
};

StuckResolver& Resolver()
{
    static StuckResolver resolver;
    return resolver;
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    if (node != nullptr && std::strcmp(node, "stuck.invalid") == 0) {
        StuckResolver& resolver = Resolver();
        std::unique_lock<std::mutex> lock(resolver.lock);
        ++resolver.inside;
        resolver.changed.notify_all();
        resolver.changed.wait_for(lock, std::chrono::minutes(1), [&] { return resolver.released; });
        --resolver.inside;
        resolver.changed.notify_all();
        return EAI_AGAIN;
    }
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto system = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return system(node, service, hints, result);
}

namespace {

constexpr uint32_t kModuleTarget = 0x0A200000; // parent packets for module 0x0A2
constexpr uint32_t kProvider = 0x00A20000;

// Runs each test in a fresh working folder, where MakeClip makes a 2 s clip (H.264 with a key frame
// every 25 frames at 25 fps, AAC at 8 kHz) and Configure writes media_source.xml.
class MediaSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/media_source_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(chdir(folder_.c_str()), 0);
    }
    void TearDown() override
    {
        if (h_ != nullptr) {
            EXPECT_EQ(Finish(), "");
        }
        EXPECT_EQ(chdir("/"), 0);
        std::filesystem::remove_all(folder_);
    }

    void MakeClip() { MakeClip("-c:a aac -shortest clip.mp4"); }
    // The 2 s test picture at 160x120 (with a tone unless -an) in H.264, then output: the rest of
    // the ffmpeg tool's arguments.
    void MakeClip(const std::string& output)
    {
        std::string command = std::string(FFMPEG_TOOL) +
                              " -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=8000"
                              " -t 2 -c:v libx264 -g 25 " +
                              output;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    void Configure(const std::string& cameras)
    {
        std::ofstream("media_source.xml") << "<MediaSource>\n" << cameras << "</MediaSource>\n";
    }
    void Start()
    {
        h_ = dvr_harness_new(MEDIA_SOURCE_PLUGIN);
        ASSERT_EQ(dvr_harness_start(h_), DVR_HARNESS_OK) << dvr_harness_load_refusal(h_);
    }
    // Tears the harness down (close joins every camera thread): its report, empty when clean.
    std::string Finish()
    {
        char report[4096] = "";
        size_t violations = dvr_harness_teardown(h_, report, sizeof report);
        h_ = nullptr;
        return violations == 0 ? "" : report;
    }
    // The figures MediaSource answers to a parent packet.
    std::string AskFigures()
    {
        EXPECT_EQ(dvr_harness_push_parent(h_, kModuleTarget, 1, nullptr, 0, nullptr), DVR_HARNESS_OK);
        const dvr_harness_event* answer = dvr_harness_wait_event(h_, EVT_PARENT_SEND, -1);
        return answer == nullptr ? "" : std::string(static_cast<const char*>(answer->data), answer->record.len);
    }

    std::string folder_;
    dvr_harness* h_ = nullptr;
};

struct Frame {
    const dvr_harness_event* event;
    _DvrMediaFrame header;
};

// The frames of kind raised so far, with their headers.
std::vector<Frame> Frames(dvr_harness* h, uint32_t kind)
{
    std::vector<Frame> frames;
    for (size_t i = 0; i < dvr_harness_event_count(h, kind); ++i) {
        Frame frame{dvr_harness_event_at(h, kind, i), {}};
        EXPECT_TRUE(DvrReadMediaFrame(frame.event->data, frame.event->record.len, &frame.header));
        frames.push_back(frame);
    }
    return frames;
}

// The plugin's log lines so far, each as "<level> <text>".
std::vector<std::string> LogLines(dvr_harness* h)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < dvr_harness_event_count(h, EVT_LOG); ++i) {
        const dvr_harness_event* event = dvr_harness_event_at(h, EVT_LOG, i);
        lines.push_back(std::to_string(EventLogLevel(&event->record)) + " " +
                        std::string(static_cast<const char*>(event->data), event->record.len - 1));
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

TEST_F(MediaSourceTest, FileCameraSendsParamsThenAKeyFrameAndLoopsWithoutADiscontinuity)
{
    MakeClip();
    Configure("<Camera name=\"clip\" url=\"file:clip.mp4\"/>\n");
    Start();
    // 60 video frames: the 2 s clip has looped once.
    ASSERT_EQ(dvr_harness_wait_events(h_, EVT_VIDEO, 60, 10000), DVR_HARNESS_OK);

    ASSERT_EQ(dvr_harness_event_count(h_, DVR_EVT_MEDIA_PARAMS), 1u) << "a loop sends no new parameters";
    const dvr_harness_event* paramsEvent = dvr_harness_event_at(h_, DVR_EVT_MEDIA_PARAMS, 0);
    _DvrMediaParams params{};
    ASSERT_TRUE(DvrReadMediaParams(paramsEvent->data, paramsEvent->record.len, &params));
    EXPECT_EQ(paramsEvent->record.providerID, kProvider);
    EXPECT_EQ(paramsEvent->record.eventFlags, DVR_MEDIA_CAMERA_KEY(0));
    EXPECT_EQ(params.generation, 1u);
    EXPECT_EQ(params.flags, 0u);
    EXPECT_STREQ(params.name, "clip");
    EXPECT_EQ(params.videoCodec, DVR_CODEC_H264);
    EXPECT_EQ(params.width, 160u);
    EXPECT_EQ(params.height, 120u);
    EXPECT_EQ(params.audioCodec, DVR_CODEC_AAC);
    EXPECT_EQ(params.sampleRate, 8000u);
    EXPECT_GT(params.videoExtradataLength, 0u);
    EXPECT_GT(params.audioExtradataLength, 0u);

    std::vector<Frame> video = Frames(h_, EVT_VIDEO);
    std::vector<Frame> audio = Frames(h_, EVT_AUDIO);
    ASSERT_FALSE(audio.empty());
    EXPECT_LT(paramsEvent->sequence, video[0].event->sequence);
    EXPECT_LT(video[0].event->sequence, audio[0].event->sequence) << "nothing before the first key frame";
    EXPECT_EQ(EventKeyFrame(&video[0].event->record), 1);
    EXPECT_EQ(video[0].event->record.eventFlags, EVF_MEDIA_GATED | DVR_MEDIA_CAMERA_KEY(0));
    EXPECT_TRUE(video[0].header.flags & DVR_MEDIA_KEY_FRAME);
    for (const std::vector<Frame>* frames : {&video, &audio}) {
        for (size_t i = 1; i < frames->size(); ++i) {
            const _DvrMediaFrame& before = (*frames)[i - 1].header;
            const _DvrMediaFrame& frame = (*frames)[i].header;
            EXPECT_GT(frame.dts, before.dts) << "frame " << i;
            EXPECT_EQ(frame.sequence, before.sequence + 1) << "frame " << i;
            EXPECT_GE(frame.captureTimeNs, before.captureTimeNs) << "frame " << i;
        }
    }
    // The second pass goes on after the first pass's last frame, by at most the audio's priming.
    EXPECT_GE(video[50].header.dts - video[49].header.dts, 3600);
    EXPECT_LE(video[50].header.dts - video[49].header.dts, DVR_MEDIA_CLOCK_RATE / 4);
    EXPECT_EQ(EventKeyFrame(&video[50].event->record), 1);
}

TEST_F(MediaSourceTest, TransportStreamAacIsSentAsRawFramesWithItsConfigurationInTheParameters)
{
    // MPEG-TS carries AAC in ADTS frames and no configuration in its stream header.
    MakeClip("-c:a aac -shortest -f mpegts clip.ts");
    Configure("<Camera name=\"ts\" url=\"file:clip.ts\"/>\n");
    Start();
    ASSERT_EQ(dvr_harness_wait_events(h_, EVT_AUDIO, 20, 10000), DVR_HARNESS_OK);
    ASSERT_EQ(dvr_harness_wait_events(h_, EVT_VIDEO, 1, 10000), DVR_HARNESS_OK);

    ASSERT_EQ(dvr_harness_event_count(h_, DVR_EVT_MEDIA_PARAMS), 1u);
    const dvr_harness_event* paramsEvent = dvr_harness_event_at(h_, DVR_EVT_MEDIA_PARAMS, 0);
    _DvrMediaParams params{};
    ASSERT_TRUE(DvrReadMediaParams(paramsEvent->data, paramsEvent->record.len, &params));
    EXPECT_EQ(params.audioCodec, DVR_CODEC_AAC);
    // AAC-LC (2), 8000 Hz (index 11), one channel: 00010 1011 0001 000.
    const auto* config = static_cast<const uint8_t*>(paramsEvent->data) + params.size + params.videoExtradataLength;
    ASSERT_EQ(params.audioExtradataLength, 2u);
    EXPECT_EQ(config[0], 0x15);
    EXPECT_EQ(config[1], 0x88);
    EXPECT_EQ(params.width, 160u);
    for (const Frame& frame : Frames(h_, EVT_AUDIO)) {
        EXPECT_LT(paramsEvent->sequence, frame.event->sequence);
        const auto* bytes = static_cast<const uint8_t*>(frame.event->data) + frame.header.size;
        ASSERT_GT(frame.event->record.len, frame.header.size + 2);
        EXPECT_FALSE(bytes[0] == 0xFF && (bytes[1] & 0xF0) == 0xF0)
            << "an ADTS header, frame " << frame.header.sequence;
    }
}

TEST_F(MediaSourceTest, VideoGoesWithoutAudioUntilALateAacConfigurationComes)
{
    // AAC Main in ADTS frames (no configuration known from the probe) that start 3 s into the file.
    std::string command =
        std::string(FFMPEG_TOOL) +
        " -v error -f lavfi -i testsrc=size=160x120:rate=25 -itsoffset 3 -f lavfi -i sine=sample_rate=8000"
        " -t 5 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -profile:a aac_main -f mpegts clip.ts";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    Configure("<Camera name=\"late\" url=\"file:clip.ts\" pace=\"0\"/>\n");
    Start();
    ASSERT_EQ(dvr_harness_wait_events(h_, EVT_AUDIO, 1, 10000), DVR_HARNESS_OK);

    // Parameters without audio by the second key frame, its video from there; then the AAC ones
    // before the first audio frame.
    ASSERT_EQ(dvr_harness_event_count(h_, DVR_EVT_MEDIA_PARAMS), 2u);
    _DvrMediaParams withoutAudio{}, withAudio{};
    const dvr_harness_event* first = dvr_harness_event_at(h_, DVR_EVT_MEDIA_PARAMS, 0);
    const dvr_harness_event* second = dvr_harness_event_at(h_, DVR_EVT_MEDIA_PARAMS, 1);
    ASSERT_TRUE(DvrReadMediaParams(first->data, first->record.len, &withoutAudio));
    ASSERT_TRUE(DvrReadMediaParams(second->data, second->record.len, &withAudio));
    EXPECT_EQ(withoutAudio.videoCodec, DVR_CODEC_H264);
    EXPECT_EQ(withoutAudio.audioCodec, 0u);
    EXPECT_EQ(withAudio.audioCodec, DVR_CODEC_AAC);
    ASSERT_EQ(withAudio.audioExtradataLength, 2u);
    EXPECT_EQ(static_cast<const uint8_t*>(second->data)[withAudio.size + withAudio.videoExtradataLength] >> 3, 1)
        << "AAC Main";
    std::vector<Frame> video = Frames(h_, EVT_VIDEO);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0].header.sequence, 25u);
    EXPECT_LT(first->sequence, video[0].event->sequence);
    EXPECT_LT(second->sequence, Frames(h_, EVT_AUDIO)[0].event->sequence);
}

TEST_F(MediaSourceTest, ALoopedTransportStreamWithBFramesStartsAgainAtItsFirstKeyFrame)
{
    // B-frames put the first frames' decode times before the file's start time.
    MakeClip("-bf 2 -an -f mpegts clip.ts");
    Configure("<Camera name=\"ts\" url=\"file:clip.ts\" pace=\"0\"/>\n");
    Start();
    ASSERT_EQ(dvr_harness_wait_events(h_, EVT_VIDEO, 150, 10000), DVR_HARNESS_OK);

    std::vector<Frame> video = Frames(h_, EVT_VIDEO);
    // Every pass sends all 50 frames of the clip, the same ones, from its first key frame on.
    for (size_t pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        for (size_t i = 0; i < 50; ++i) {
            const Frame& frame = video[pass * 50 + i];
            EXPECT_EQ(frame.header.sequence, pass * 50 + i);
            EXPECT_EQ(frame.event->record.len, video[i].event->record.len) << "frame " << i;
            EXPECT_EQ(frame.header.flags, video[i].header.flags) << "frame " << i;
            EXPECT_EQ(frame.header.dts - video[pass * 50 - 50 + i].header.dts,
                      video[50].header.dts - video[0].header.dts);
        }
    }
    EXPECT_EQ(EventKeyFrame(&video[50].event->record), 1);
}

TEST_F(MediaSourceTest, RefusedParametersAreSentAgainAndNoFrameGoesAheadOfThem)
{
    MakeClip();
    Configure("<Camera name=\"clip\" url=\"file:clip.mp4\"/>\n");
    const int32_t refusals[] = {EVENT_NO_MEMORY, EVENT_NO_MEMORY};
    h_ = dvr_harness_new(MEDIA_SOURCE_PLUGIN);
    dvr_harness_queue_answers(h_, DVR_EVT_MEDIA_PARAMS, refusals, 2);
    ASSERT_EQ(dvr_harness_start(h_), DVR_HARNESS_OK);
    ASSERT_EQ(dvr_harness_wait_events(h_, EVT_VIDEO, 30, 10000), DVR_HARNESS_OK);

    ASSERT_EQ(dvr_harness_event_count(h_, DVR_EVT_MEDIA_PARAMS), 3u);
    const dvr_harness_event* taken = dvr_harness_event_at(h_, DVR_EVT_MEDIA_PARAMS, 2);
    EXPECT_EQ(taken->answer, EVENT_ACCEPTED);
    std::vector<Frame> video = Frames(h_, EVT_VIDEO);
    EXPECT_LT(taken->sequence, video[0].event->sequence);
    EXPECT_LT(taken->sequence, Frames(h_, EVT_AUDIO)[0].event->sequence);
    // The frame read meanwhile was dropped, and the video starts at a key frame.
    EXPECT_EQ(EventKeyFrame(&video[0].event->record), 1);
    std::string figures = AskFigures();
    EXPECT_EQ(figures.find("no parameters 0,"), std::string::npos) << figures;
}

TEST_F(MediaSourceTest, ANewPictureSizeMidStreamGoesOutAsNewParametersBeforeItsFirstFrame)
{
    // Two 2 s MPEG-TS clips joined byte for byte, the second at twice the size and with timestamps
    // that go on from the first: new parameter sets in band, no reconnect.
    const std::string ffmpeg = std::string(FFMPEG_TOOL) + " -v error -f lavfi -i testsrc=rate=25:size=";
    const std::string h264 = " -t 2 -c:v libx264 -preset ultrafast -g 25 -bf 0 -an -f mpegts ";
    for (const std::string& command :
         {ffmpeg + "160x120" + h264 + "a.ts", ffmpeg + "320x240" + h264 + "-output_ts_offset 2 b.ts",
          std::string("cat a.ts b.ts >clip.ts")})
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    Configure("<Camera name=\"ts\" url=\"file:clip.ts\" pace=\"0\"/>\n");
    Start();
    ASSERT_EQ(dvr_harness_wait_events(h_, EVT_VIDEO, 60, 10000), DVR_HARNESS_OK);

    ASSERT_GE(dvr_harness_event_count(h_, DVR_EVT_MEDIA_PARAMS), 2u);
    _DvrMediaParams first{}, second{};
    const dvr_harness_event* firstEvent = dvr_harness_event_at(h_, DVR_EVT_MEDIA_PARAMS, 0);
    const dvr_harness_event* secondEvent = dvr_harness_event_at(h_, DVR_EVT_MEDIA_PARAMS, 1);
    ASSERT_TRUE(DvrReadMediaParams(firstEvent->data, firstEvent->record.len, &first));
    ASSERT_TRUE(DvrReadMediaParams(secondEvent->data, secondEvent->record.len, &second));
    EXPECT_EQ(first.width, 160u);
    EXPECT_EQ(second.width, 320u);
    EXPECT_EQ(second.height, 240u);
    EXPECT_EQ(second.generation, first.generation);
    EXPECT_EQ(second.flags, 0u) << "the same connection, no discontinuity";
    ASSERT_GT(second.videoExtradataLength, 0u);
    const auto* sets = static_cast<const uint8_t*>(secondEvent->data) + second.size;
    EXPECT_NE(std::string(reinterpret_cast<const char*>(sets), second.videoExtradataLength),
              std::string(static_cast<const char*>(firstEvent->data) + first.size, first.videoExtradataLength));
    // The second clip's frames (from the 51st) come after the new parameters, the first of them a key frame.
    std::vector<Frame> video = Frames(h_, EVT_VIDEO);
    EXPECT_LT(video[49].event->sequence, secondEvent->sequence);
    EXPECT_LT(secondEvent->sequence, video[50].event->sequence);
    EXPECT_EQ(EventKeyFrame(&video[50].event->record), 1);
}

TEST_F(MediaSourceTest, AStreamOpenedWithoutAPictureSizeWaitsForItsFirstParameterSets)
{
    // 6 s of a busy picture with its parameter sets removed, more than FFmpeg's probe reads (5 MB):
    // the stream opens as "H264 0x0". Then a clip with them, as a camera would send at last.
    const std::string ffmpeg = std::string(FFMPEG_TOOL) + " -v error -f lavfi -i testsrc=rate=25:size=320x240";
    for (const std::string& command :
         {ffmpeg + " -t 6 -vf noise=alls=80:allf=t -c:v libx264 -preset ultrafast -b:v 10M -maxrate 10M -bufsize 2M"
                   " -g 25 -bf 0 -bsf:v 'filter_units=remove_types=7|8' -f mpegts a.ts",
          ffmpeg + " -t 2 -c:v libx264 -preset ultrafast -g 25 -bf 0 -output_ts_offset 6 -f mpegts b.ts",
          std::string("cat a.ts b.ts >clip.ts")})
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    Configure("<Camera name=\"late\" url=\"file:clip.ts\" pace=\"0\"/>\n");
    Start();
    ASSERT_EQ(dvr_harness_wait_events(h_, EVT_VIDEO, 10, 10000), DVR_HARNESS_OK);

    // Parameters once the size is known, with it; no frame before them.
    const dvr_harness_event* event = dvr_harness_event_at(h_, DVR_EVT_MEDIA_PARAMS, 0);
    _DvrMediaParams params{};
    ASSERT_TRUE(event != nullptr && DvrReadMediaParams(event->data, event->record.len, &params));
    EXPECT_EQ(params.width, 320u);
    EXPECT_EQ(params.height, 240u);
    std::vector<Frame> video = Frames(h_, EVT_VIDEO);
    EXPECT_LT(event->sequence, video[0].event->sequence);
    EXPECT_EQ(EventKeyFrame(&video[0].event->record), 1);
}

TEST_F(MediaSourceTest, KeyFramesFartherApartThanTheGateAreWarnedOfOnceWithWhatToConfigure)
{
    // 9 s at 100 frames a second, one key frame: a group of 900 frames as the clip loops.
    std::string command = std::string(FFMPEG_TOOL) +
                          " -v error -f lavfi -i testsrc=size=64x48:rate=100 -t 9 -c:v libx264 -preset ultrafast"
                          " -g 1000 -bf 0 -an clip.mp4";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    Configure("<Camera name=\"long\" url=\"file:clip.mp4\" pace=\"0\"/>\n");
    h_ = dvr_harness_new(MEDIA_SOURCE_PLUGIN);
    dvr_harness_expect_log(h_, 50, "camera long: key frames come");
    ASSERT_EQ(dvr_harness_start(h_), DVR_HARNESS_OK);
    ASSERT_EQ(dvr_harness_wait_log(h_, 50,
                                   "camera long: key frames come 900 frames (9.0 s) apart, more than the core's "
                                   "key-frame gate lets through (765 frames): the rest of every group is dropped (gate "
                                   "expired); set the camera's key-frame interval (GOP) to at most 765 frames or 7.6 s",
                                   10000),
              DVR_HARNESS_OK)
        << Joined(LogLines(h_));
    // Once: not again at the next loops.
    ASSERT_EQ(dvr_harness_wait_events(h_, EVT_VIDEO, 3 * 900, 10000), DVR_HARNESS_OK);
    size_t warnings = 0;
    for (const std::string& line : LogLines(h_))
        warnings += line.find("key frames come") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
}

// Serves the file at path to every HTTP client on a port of 127.0.0.1, as a live camera's stream.
class LoopbackHttp {
public:
    explicit LoopbackHttp(const std::string& path)
        : body_(ReadAll(path))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
        server_ = std::thread([this] {
            for (int client; (client = accept(listener_, nullptr, nullptr)) >= 0; close(client)) {
                char request[4096];
                (void)!recv(client, request, sizeof request, 0);
                const std::string reply =
                    "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " + std::to_string(body_.size()) +
                    "\r\n\r\n" + body_;
                (void)!send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        });
    }
    ~LoopbackHttp()
    {
        shutdown(listener_, SHUT_RDWR); // ends the accept
        server_.join();
        close(listener_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.ts"; }

private:
    static std::string ReadAll(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    std::string body_;
    int listener_ = -1;
    int port_ = 0;
    std::thread server_;
};

TEST_F(MediaSourceTest, AfterARefusalALiveCameraDropsVideoAndAudioUntilItsNextKeyFrame)
{
    MakeClip("-c:a aac -shortest -f mpegts clip.ts");
    LoopbackHttp server("clip.ts");
    Configure("<Camera name=\"live\" url=\"" + server.Url() + "\"/>\n");
    // The eleventh video frame is throttled.
    std::vector<int32_t> answers(10, EVENT_ACCEPTED);
    answers.push_back(EVENT_THROTTLED);
    h_ = dvr_harness_new(MEDIA_SOURCE_PLUGIN);
    dvr_harness_queue_answers(h_, EVT_VIDEO, answers.data(), answers.size());
    ASSERT_EQ(dvr_harness_start(h_), DVR_HARNESS_OK);
    ASSERT_EQ(dvr_harness_wait_events(h_, EVT_VIDEO, 12, 10000), DVR_HARNESS_OK);
    // And an audio frame after the next key frame.
    ASSERT_EQ(dvr_harness_wait_events(h_, EVT_AUDIO, dvr_harness_event_count(h_, EVT_AUDIO) + 1, -1), DVR_HARNESS_OK);

    std::vector<Frame> video = Frames(h_, EVT_VIDEO);
    EXPECT_EQ(video[10].event->answer, EVENT_THROTTLED);
    // The next frame offered is the clip's next key frame, the 26th.
    EXPECT_EQ(video[11].header.sequence, 25u);
    EXPECT_EQ(EventKeyFrame(&video[11].event->record), 1);
    EXPECT_EQ(video[11].header.flags & (DVR_MEDIA_FLOW_CONTROLLED | DVR_MEDIA_REPEATED), 0u);
    // No audio between the refusal and that key frame; the audio sequence shows the gap.
    uint32_t audioDropped = 0;
    std::vector<Frame> audio = Frames(h_, EVT_AUDIO);
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_FALSE(audio[i].event->sequence > video[10].event->sequence &&
                     audio[i].event->sequence < video[11].event->sequence);
        if (i > 0)
            audioDropped += audio[i].header.sequence - audio[i - 1].header.sequence - 1;
    }
    EXPECT_GT(audioDropped, 0u);
    // The refused frame and every frame skipped after it count as throttled.
    std::string figures = AskFigures();
    EXPECT_NE(figures.find("throttled " + std::to_string(1 + 14 + audioDropped) + ","), std::string::npos) << figures;
}

TEST_F(MediaSourceTest, AFileCameraOffersAThrottledFrameAgainBehindItsKeyFrameAndDropsNothing)
{
    MakeClip();
    Configure("<Camera name=\"clip\" url=\"file:clip.mp4\" pace=\"0\"/>\n");
    // The eleventh video frame is throttled, and so is the first offer after it.
    std::vector<int32_t> answers(10, EVENT_ACCEPTED);
    answers.push_back(EVENT_THROTTLED);
    answers.push_back(EVENT_THROTTLED);
    h_ = dvr_harness_new(MEDIA_SOURCE_PLUGIN);
    dvr_harness_queue_answers(h_, EVT_VIDEO, answers.data(), answers.size());
    ASSERT_EQ(dvr_harness_start(h_), DVR_HARNESS_OK);
    ASSERT_EQ(dvr_harness_wait_events(h_, EVT_VIDEO, 40, 10000), DVR_HARNESS_OK);

    std::vector<Frame> video = Frames(h_, EVT_VIDEO);
    for (const Frame& frame : video)
        EXPECT_NE(frame.header.flags & DVR_MEDIA_FLOW_CONTROLLED, 0u);
    EXPECT_EQ(video[10].header.sequence, 10u);
    // Throttling closed the core's gate: the key frame taken before goes again first, marked
    // repeated, until the core takes it; then the refused frame and the ones after it, none left out.
    for (size_t i : {11u, 12u}) {
        EXPECT_EQ(video[i].header.sequence, 0u) << i;
        EXPECT_EQ(video[i].header.flags & DVR_MEDIA_REPEATED, DVR_MEDIA_REPEATED) << i;
        EXPECT_EQ(EventKeyFrame(&video[i].event->record), 1) << i;
    }
    EXPECT_EQ(video[12].event->answer, EVENT_ACCEPTED);
    for (size_t i = 13; i < video.size(); ++i) {
        EXPECT_EQ(video[i].header.sequence, i - 3) << i;
        EXPECT_EQ(video[i].header.flags & DVR_MEDIA_REPEATED, 0u) << i;
    }
    std::vector<Frame> audio = Frames(h_, EVT_AUDIO);
    for (size_t i = 1; i < audio.size(); ++i)
        EXPECT_EQ(audio[i].header.sequence, audio[i - 1].header.sequence + 1);
    std::string figures = AskFigures();
    EXPECT_NE(figures.find("throttled 0, no key frame 0,"), std::string::npos) << figures;
    EXPECT_NE(figures.find("offered again 1"), std::string::npos) << figures;
}

TEST_F(MediaSourceTest, UnreachableCameraRetriesWithBackOffAndNeverLogsItsPassword)
{
    // rtsps: FFmpeg's client, whose own messages go out under the camera.
    Configure("<Camera name=\"bad/name\" url=\"file:clip.mp4\"/>\n"
              "<Camera name=\"door\" url=\"rtsps://user:secret@127.0.0.1:1/x\" timeout=\"1\"/>\n");
    Start();
    ASSERT_EQ(dvr_harness_wait_log(h_, -1, "camera door: retrying in 2 s", -1), DVR_HARNESS_OK);

    bool skipped = false;
    bool ffmpegSaidWhy = false; // FFmpeg's own error, under the camera, at the error level
    std::vector<std::string> door;
    for (size_t i = 0; i < dvr_harness_event_count(h_, EVT_LOG); ++i) {
        const dvr_harness_event* event = dvr_harness_event_at(h_, EVT_LOG, i);
        std::string line(static_cast<const char*>(event->data), event->record.len - 1);
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        skipped = skipped || line.find("camera 0 skipped") != std::string::npos;
        if (line.find("camera door: FFmpeg: ") == 0) {
            ffmpegSaidWhy =
                ffmpegSaidWhy || (line.find("Connection to tcp://127.0.0.1:1") != std::string::npos &&
                                  EventLogLevel(&event->record) == 75 && event->record.providerID == (kProvider | 1));
        } else if (line.find("camera door:") == 0) {
            door.push_back(line);
            // The skipped camera keeps its number: the door is camera 1.
            EXPECT_EQ(event->record.providerID, kProvider | 1) << line;
        }
    }
    EXPECT_TRUE(skipped);
    EXPECT_TRUE(ffmpegSaidWhy) << Joined(LogLines(h_));
    ASSERT_GE(door.size(), 5u);
    EXPECT_EQ(door[0], "camera door: connecting to rtsps://***@127.0.0.1:1/x");
    EXPECT_EQ(door[1].rfind("camera door: cannot open rtsps://***@127.0.0.1:1/x: ", 0), 0u) << door[1];
    EXPECT_EQ(door[2], "camera door: retrying in 1 s");
    EXPECT_EQ(door[3], "camera door: connecting to rtsps://***@127.0.0.1:1/x");
    EXPECT_EQ(Finish(), "") << "Close stops the camera during its back-off";
}

TEST_F(MediaSourceTest, CloseInterruptsAConnectionThatNeverAnswers)
{
    // A listener that never accepts: the kernel completes the connection and the RTSP request
    // waits for an answer that never comes, far longer than the harness waits for Close.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    Configure("<Camera name=\"mute\" url=\"rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
              "/x\" timeout=\"600\"/>\n");
    Start();
    ASSERT_EQ(dvr_harness_wait_log(h_, -1, "camera mute: connecting", -1), DVR_HARNESS_OK);
    EXPECT_EQ(Finish(), "");
    close(listener);
}

// Waits in real time for Close's bound on the cameras' threads (label slow).
TEST_F(MediaSourceTest, CloseLeavesRunningAThreadInANameLookupThatNeverAnswers)
{
    StuckResolver& resolver = Resolver();
    const auto release = [&resolver] {
        std::lock_guard<std::mutex> lock(resolver.lock);
        resolver.released = true;
        resolver.changed.notify_all();
    };
    struct ReleaseAtEnd {
        std::function<void()> release;
        ~ReleaseAtEnd() { release(); }
    } releaseAtEnd{release};
    Configure("<Camera name=\"far\" url=\"rtsp://stuck.invalid/x\"/>\n");
    Start();
    {
        std::unique_lock<std::mutex> lock(resolver.lock);
        ASSERT_TRUE(dvr::test::WaitOn(
            resolver.changed, lock, [&] { return resolver.inside == 1; }, "the camera's name lookup"));
    }
    dvr_harness_expect_log(h_, 100, "its thread is still in a call no interrupt reaches");
    dvr_harness_set_timeout(h_, 10000); // the core's own bound on Close
    EXPECT_EQ(dvr_harness_close(h_), 1);
    {
        std::lock_guard<std::mutex> lock(resolver.lock);
        EXPECT_EQ(resolver.inside, 1) << "Close waited for the name lookup to end";
    }
    EXPECT_NE(Joined(LogLines(h_)).find("100 camera far: its thread is still in a call no interrupt reaches"),
              std::string::npos)
        << Joined(LogLines(h_));
    release();
    std::unique_lock<std::mutex> lock(resolver.lock);
    ASSERT_TRUE(dvr::test::WaitOn(
        resolver.changed, lock, [&] { return resolver.inside == 0; }, "the lookup's return"));
}

TEST_F(MediaSourceTest, ACameraWhoseThreadCannotStartIsLeftOutWithAFailureLine)
{
    MakeClip();
    Configure("<Camera name=\"clip\" url=\"file:clip.mp4\"/>\n");
    h_ = dvr_harness_new(MEDIA_SOURCE_PLUGIN);
    dvr_harness_expect_log(h_, 100, "camera clip: not read");
    ASSERT_EQ(dvr_harness_load(h_), DVR_HARNESS_OK);
    {
        fault::ThreadsFail noThreads;
        EXPECT_EQ(dvr_harness_open(h_), 0);
    }
    EXPECT_EQ(fault::failures, 1);
    EXPECT_EQ(dvr_harness_wait_log(h_, 100, "camera clip: not read: cannot start it: ", -1), DVR_HARNESS_OK)
        << Joined(LogLines(h_));
    EXPECT_NE(AskFigures().find("media_source: 0 cameras"), std::string::npos);
}

TEST_F(MediaSourceTest, WithoutConfigurationItOpensWithNoCameras)
{
    Start();
    EXPECT_EQ(dvr_harness_wait_log(h_, 50, "no media_source.xml in the working folder: no cameras", -1),
              DVR_HARNESS_OK);
    EXPECT_NE(AskFigures().find("media_source: 0 cameras"), std::string::npos);
}

TEST_F(MediaSourceTest, ATruncatedConfigurationIsAFailureNamingItsLine)
{
    std::ofstream("media_source.xml") << "<MediaSource>\n  <Camera name=\"a\" url=\"file:a.mp4\"/>\n  <Camera name=";
    h_ = dvr_harness_new(MEDIA_SOURCE_PLUGIN);
    dvr_harness_expect_log(h_, 100, "media_source.xml line");
    ASSERT_EQ(dvr_harness_start(h_), DVR_HARNESS_OK);
    EXPECT_EQ(dvr_harness_wait_log(h_, 100, "media_source.xml line 3: ", -1), DVR_HARNESS_OK) << Joined(LogLines(h_));
    EXPECT_NE(AskFigures().find("media_source: 0 cameras"), std::string::npos);
}

} // namespace
