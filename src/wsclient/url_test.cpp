// URL handling, the request head and the response head, without a network.
#include "wsclient/internal/url.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "wsclient/internal/handshake.h"

namespace yvo::wsclient::detail {
namespace {

TEST(wsURL, AddressHostAndRequestURI) {
  struct Case {
    const char* url;
    const char* dial;      // address connected to
    const char* host;      // Host line
    const char* hostname;  // TLS server name
    const char* uri;       // request URI
  };
  const Case cases[] = {
      {"wss://h/v1/agent", "h:443", "h", "h", "/v1/agent"},
      {"ws://h:8080/x?y=1", "h:8080", "h:8080", "h", "/x?y=1"},
      {"wss://[::1]/v1/agent", "[::1]:443", "[::1]", "::1", "/v1/agent"},
      {"wss://[::1]:8443", "[::1]:8443", "[::1]:8443", "::1", "/"},
      {"ws://h", "h:80", "h", "h", "/"},
      {"ws://h?q=1", "h:80", "h", "h", "/?q=1"},
      {"ws://h/x?", "h:80", "h", "h", "/x?"},
      {"ws://user:secret@h/x", "h:80", "h", "h", "/x"},
      {"ws://h/x#fragment", "h:80", "h", "h", "/x"},
      {"ws://h/a b/%41", "h:80", "h", "h", "/a%20b/%41"},
      {"ws://h:/x", "h:80", "h:", "h", "/x"},
      {"WSS://Broker.Example/", "Broker.Example:443", "Broker.Example", "Broker.Example", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(DialAddress(*u), c.dial);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(RequestURI(*u), c.uri);
  }
  // The scheme is lowered but the host keeps its letters, as the last case above shows.
  EXPECT_EQ(ParseURL("WSS://h/")->scheme, "wss");
}

// The expected texts are raw strings: the \r\n in them is four visible characters, as Quote writes
// them, not a line break.
TEST(wsURL, ParseErrors) {
  struct Case {
    const char* url;
    const char* err;
  };
  const Case cases[] = {
      {"ws://[::1/x", R"(parse "ws://[::1/x": missing ']' in host)"},
      {"ws://h:80a/", R"(parse "ws://h:80a/": invalid port ":80a" after host)"},
      {"ws://h/\r\nX: y", R"(parse "ws://h/\r\nX: y": net/url: invalid control character in URL)"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"ws://h/%zz", R"(parse "ws://h/%zz": invalid URL escape "%zz")"},
      {"ws://a b/", R"(parse "ws://a b/": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text(), c.err);
    // Dial hands the parser's error back unchanged.
    auto conn = Dial(Context::Background(), c.url, std::nullopt);
    // Needs no server: parsing fails before any connect is tried.
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Text(), c.err);
  }
}

// These URLs parse, so the refusal comes from the scheme check that follows the parser, still
// ahead of the connect. "h/v1/agent" has no colon and so gives an empty scheme.
TEST(wsURL, UnsupportedScheme) {
  struct Case {
    const char* url;
    const char* err;
  };
  const Case cases[] = {
      {"http://h/", R"(unsupported scheme "http")"},
      {"HTTPS://h/", R"(unsupported scheme "https")"},
      {"h/v1/agent", R"(unsupported scheme "")"},
      {"ws+unix://h", R"(unsupported scheme "ws+unix")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto conn = Dial(Context::Background(), c.url, std::nullopt);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Text(), c.err);
  }
}

TEST(wsURL, QuoteEscapesQuotesAndUnprintableBytes) {
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")");
  // The two bytes c3 a9 form one valid character and are kept; ff can begin no UTF-8 sequence and
  // is written as an escape.
  EXPECT_EQ(Quote("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\xff\"");
}

TEST(wsHandshakeHead, RequestLinesInOrder) {
  auto u = ParseURL("ws://h:8080/x?y=1");
  ASSERT_TRUE(u.has_value());
  // An empty origin leaves out the Origin line. The key is fixed here, so the whole head can be
  // compared.
  EXPECT_EQ(BuildRequest(*u, "KEY", ""),
            "GET /x?y=1 HTTP/1.1\r\n"
            "Host: h:8080\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "User-Agent: Yvolink-Agent\r\n"
            "\r\n");
  std::string withOrigin = BuildRequest(*u, "KEY", "https://console.example");
  EXPECT_NE(withOrigin.find("User-Agent: Yvolink-Agent\r\nOrigin: https://console.example\r\n\r\n"),
            std::string::npos);
}

// Key and answer are the worked example of RFC 6455, which checks hashing and Base64 against a
// value from outside this code.
TEST(wsHandshakeHead, AcceptValueOfTheStandardExample) {
  EXPECT_EQ(AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(wsHandshakeHead, ParseResponseHead) {
  auto ok = ParseResponseHead({"HTTP/1.1 101 Switching Protocols", "UPGRADE:  WebSocket \t",
                               "Sec-WebSocket-Accept: abc=", "Upgrade: second"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->code, 101);
  // The status keeps the reason phrase and drops the version; refusals by the server are reported
  // with this text.
  EXPECT_EQ(ok->status, "101 Switching Protocols");
  EXPECT_EQ(ok->Get("upgrade"), "WebSocket");  // the first of repeated fields
  // The field arrived with capitals, so the lookup by lower-case name must ignore the case it was
  // sent in.
  EXPECT_EQ(ok->Get("sec-websocket-accept"), "abc=");
  // A missing field reads as an empty string, so Handshake can compare the result without a check
  // of its own.
  EXPECT_EQ(ok->Get("connection"), "");

  // The reason phrase is optional: a bare code is still a full status line.
  EXPECT_EQ(ParseResponseHead({"HTTP/1.0 404"})->status, "404");

  struct Case {
    std::vector<std::string> lines;
    const char* err;
  };
  const Case bad[] = {
      {{"HTTP/1.1"}, R"(malformed HTTP response "HTTP/1.1")"},
      {{"HTTP/1.1 10 OK"}, R"(malformed HTTP status code "10")"},
      {{"HTTP/1.1 1x1 OK"}, R"(malformed HTTP status code "1x1")"},
      {{"SPDY/3 101 OK"}, R"(malformed HTTP version "SPDY/3")"},
      {{"HTTP/1.1 101 OK", "no colon here"}, "malformed MIME header line: no colon here"},
      {{"HTTP/1.1 101 OK", " folded: value"}, "malformed MIME header line:  folded: value"},
      {{"HTTP/1.1 101 OK", ": empty name"}, "malformed MIME header line: : empty name"},
  };
  // The first four cases fail on the status line, the last three on a field line: no colon, a
  // leading blank, no name.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.err);
    auto head = ParseResponseHead(c.lines);
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace yvo::wsclient::detail
