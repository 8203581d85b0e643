// The text of an RTSP session over TCP: responses, the server's authentication challenge and our
// answer to it, the media a session description offers, and the URLs and channels of their
// set-up. Pure: no sockets, no clocks, so every rule is tested on its own.
#ifndef MEDIA_SOURCE_RTSP_MESSAGES_H
#define MEDIA_SOURCE_RTSP_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace media_source {

// Bounds on what a server may send outside the media: a response's header and body.
inline constexpr size_t kMaxRtspHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxRtspBodyBytes = 1024 * 1024;

struct RtspResponse {
    int status = 0; // 200, 401, ...
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> Header(std::string_view name) const;
    // Every header of that name, in order (WWW-Authenticate may come more than once).
    std::vector<std::string> Headers(std::string_view name) const;
};

// What the start of data holds: a whole response (its status line and headers up to the empty line,
// and Content-Length bytes of body), nothing yet (more bytes needed), or bytes that are no response
// within the bounds above.
enum class ParseState { Whole, NeedMore, Malformed };
ParseState ParseResponse(std::string_view data, RtspResponse& response, size_t& consumed);

// What the start of a session's read buffer holds once the connection carries media as well: an
// interleaved packet ('$', channel, 16-bit length, bytes), a whole response (to a keep-alive), a
// byte that starts neither (skipped, to find the next), or not enough yet to say.
struct InterleavedItem {
    enum Kind { Packet, Response, Skip, NeedMore } kind = NeedMore;
    int channel = -1;
    size_t offset = 0;   // of a packet's bytes
    size_t length = 0;   // of a packet
    size_t consumed = 0; // bytes the item takes from the start
    RtspResponse response;
};
InterleavedItem NextInterleaved(std::string_view held);

// A server's challenge, from its WWW-Authenticate headers: Digest (MD5) when offered, else Basic.
struct RtspChallenge {
    bool digest = false;
    std::string realm;
    std::string nonce;
    std::string opaque;
    bool qopAuth = false; // qop="auth" offered
};
std::optional<RtspChallenge> ParseChallenge(const std::vector<std::string>& authenticateHeaders);

// The Authorization header's value for one request (its method and URI) under a challenge.
// nonceCount counts the requests answered with this nonce, from 1; cnonce is the client's nonce.
std::string AuthorizationFor(const RtspChallenge& challenge, const std::string& user, const std::string& password,
                             const std::string& method, const std::string& uri, uint32_t nonceCount,
                             const std::string& cnonce);

// A URL's parts: "rtsp://user:password@host:port/path?query"; user and password percent-decoded.
struct RtspUrl {
    std::string host; // without brackets for IPv6
    int port = 554;
    std::string user;
    std::string password;
    std::string path; // from the first '/', query included; "/" when empty

    // The URL as sent to the server: no credentials.
    std::string WithoutCredentials() const;
};
std::optional<RtspUrl> ParseRtspUrl(const std::string& url);

// The media a session description offers that the camera records: the first video and the first
// audio section, each with its control URL (resolved against base) and its RTP payload type.
struct RtspMedia {
    bool video = false;
    int payloadType = -1;
    std::string control; // the SETUP URL
};
struct RtspOffer {
    std::vector<RtspMedia> media; // video first when there is video
    // The description with the session's lines and only those sections, for the demuxer.
    std::string description;
};
std::optional<RtspOffer> SelectMedia(const std::string& sdp, const std::string& base);

// The interleaved channels a SETUP reply's Transport header gives ("interleaved=2-3"), or none.
std::optional<std::pair<int, int>> InterleavedChannels(const std::string& transport);

// A Session header's id (up to ';') and its timeout in seconds (60 when it gives none).
std::pair<std::string, int> SessionOf(const std::string& header);

} // namespace media_source

#endif
