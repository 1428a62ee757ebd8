#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.h"
#include "policy/resolve.h"
#include "policy/target_pattern.h"

namespace varn {
namespace {

using std::nullopt;

Policy policy_with_keys(std::initializer_list<std::string_view> keys) {
  Policy policy;
  for (auto key : keys) policy.target.emplace(std::string(key), TargetPolicy{});
  return policy;
}

// One outbound request as an adapter hands it over.
struct Req {
  std::string method = "GET";
  std::string host;
  std::optional<std::string> scheme = "https";
  std::optional<std::uint16_t> port = nullopt;
  std::optional<std::string> path = nullopt;
};

std::string resolve(const Policy& policy, const Req& r) {
  std::optional<std::string_view> scheme, path;
  if (r.scheme) scheme = *r.scheme;
  if (r.path) path = *r.path;
  return policy.resolve_target(r.method, r.host, scheme, r.port, path);
}

TEST(GlobMatch, Table) {
  struct Case {
    std::string_view pattern, text;
    bool expected;
  } cases[] = {
      {"", "", true},         {"", "a", false},
      {"*", "", true},        {"*", "anything at all", true},
      {"a", "a", true},       {"a", "A", false},
      {"a", "ab", false},     {"ab", "a", false},
      {"*.example.com", "api.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", ".example.com", true},
      {"api.*.com", "api.x.y.com", true},
      {"a*b*c", "abc", true}, {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      // Backtracking past a partial match.
      {"*ab", "aab", true},   {"*abc", "ababc", true},
      {"a*aab", "aaaaab", true},
      {"*a*", "bbb", false},  {"**", "x", true},
      // '?' and '[' are ordinary bytes.
      {"a?c", "abc", false},  {"a?c", "a?c", true},
      {"[a]", "a", false},
      // Bytes, not characters: '*' spans the bytes of a multibyte letter.
      {"*\xc3\xa9", "caf\xc3\xa9", true},
      {"/x/*", "/x/chat", true}, {"/x/*", "/X/chat", false},
      {"/*", "/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.expected)
        << "'" << c.pattern << "' vs '" << c.text << "'";
  }
}

TEST(TargetPatternParse, Table) {
  struct Case {
    std::string_view key;
    bool parses;
    std::optional<std::string> method;
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> path;
  } cases[] = {
      {"api.example.com", true, nullopt, "api.example.com", nullopt, nullopt},
      {"GET api.example.com", true, "GET", "api.example.com", nullopt, nullopt},
      {"OPTIONS *.example.com:8443/v1/*", true, "OPTIONS", "*.example.com", 8443, "/v1/*"},
      {"DELETE h/", true, "DELETE", "h", nullopt, "/"},
      // Only an exact upper-case method word followed by one space counts.
      {"get x", true, nullopt, "get x", nullopt, nullopt},
      {"GETx", true, nullopt, "GETx", nullopt, nullopt},
      {"GET", true, nullopt, "GET", nullopt, nullopt},
      {"CONNECT x", true, nullopt, "CONNECT x", nullopt, nullopt},
      // One space is consumed; the next belongs to the host.
      {"GET  x", true, "GET", " x", nullopt, nullopt},
      // The path starts at the first '/', case kept.
      {"h/A/b:80", true, nullopt, "h", nullopt, "/A/b:80"},
      // The last ':' decides the port; it must be 1..n digits up to 65535.
      {"[::1]:8080", true, nullopt, "[::1]", 8080, nullopt},
      {"h:0", true, nullopt, "h", 0, nullopt},
      {"h:65535", true, nullopt, "h", 65535, nullopt},
      {"h:0000080", true, nullopt, "h", 80, nullopt},
      {"localhost:99999", true, nullopt, "localhost:99999", nullopt, nullopt},
      {"h:65536", true, nullopt, "h:65536", nullopt, nullopt},
      {"host:", true, nullopt, "host:", nullopt, nullopt},
      {"h:8a", true, nullopt, "h:8a", nullopt, nullopt},
      {"h:+8", true, nullopt, "h:+8", nullopt, nullopt},
      {"h:\xd9\xa3", true, nullopt, "h:\xd9\xa3", nullopt, nullopt},  // Arabic-Indic digit
      {"*", true, nullopt, "*", nullopt, nullopt},
      // An empty host part, or an empty host before a valid port, fails.
      {"", false, nullopt, "", nullopt, nullopt},
      {"GET ", false, nullopt, "", nullopt, nullopt},
      {"/x", false, nullopt, "", nullopt, nullopt},
      {"GET /x", false, nullopt, "", nullopt, nullopt},
      {":8080", false, nullopt, "", nullopt, nullopt},
      {"GET :1/x", false, nullopt, "", nullopt, nullopt},
      // ...but a colon without a valid port is host text.
      {":", true, nullopt, ":", nullopt, nullopt},
      {":x", true, nullopt, ":x", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = TargetPattern::parse(c.key);
    ASSERT_EQ(parsed.has_value(), c.parses) << "'" << c.key << "'";
    if (!parsed) continue;
    EXPECT_EQ(parsed->key, c.key);
    EXPECT_EQ(parsed->method, c.method) << c.key;
    EXPECT_EQ(parsed->host, c.host) << c.key;
    EXPECT_EQ(parsed->port, c.port) << c.key;
    EXPECT_EQ(parsed->path, c.path) << c.key;
    EXPECT_EQ(parsed->wildcards, 0u) << "parse leaves the counts to rule()";
  }
}

TEST(TargetPatternRule, LowerCasesTheHostAndCountsScalarValues) {
  auto rule = TargetPattern::rule("GET *.\xc3\x84PI.Example.COM:81/V*/x");  // Ä
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->host, "*.\xc3\xa4pi.example.com");
  EXPECT_EQ(rule->path, "/V*/x");  // paths keep their case
  EXPECT_EQ(rule->wildcards, 2u);
  // 29 scalar values (30 bytes), 2 of them '*'.
  EXPECT_EQ(rule->literal, 27u);
  EXPECT_EQ(rule->port, 81);
}

TEST(BareHostKey, Table) {
  struct Case {
    std::string_view key;
    bool bare;
  } cases[] = {
      {"api.example.com", true},   {"localhost:99999", true}, {"host:", true},
      {"get x", true},             {"API.Example.COM", true}, {"py:requests.get", true},
      {"api.example.com:443", false}, {"GET api.example.com", false},
      {"api.example.com/x", false},   {"*.example.com", false},
      {"*", false},                {"", false},               {":8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bare_host_key(c.key), c.bare) << "'" << c.key << "'";
}

TEST(Precedence, FewerWildcardsThenMoreLiteralThenMethodThenKeyBytes) {
  // Listed out of order; the expected order follows.
  const std::vector<std::string_view> keys = {
      "api.example.com/x",       // 0 '*', 17 literal
      "*.*",                     // 2 '*'
      "api.example.com:443/v1",  // 0 '*', 22 literal, no method
      "*",                       // 1 '*', 0 literal
      "api.example.com/yz",      // 0 '*', 18 literal
      "GET api.example.com",     // 0 '*', 19
      "api.example.com/y",       // as /x: the key bytes decide
      "GET *.example.com",       // 1 '*', 16
      "GET api.example.com/v1",  // 0 '*', 22 literal, method
      "*.example.com",           // 1 '*', 12
  };
  std::vector<TargetPattern> rules;
  for (auto key : keys) rules.push_back(*TargetPattern::rule(key));
  std::vector<TargetPattern> sorted = rules;
  std::sort(sorted.begin(), sorted.end(), [](const TargetPattern& a, const TargetPattern& b) {
    return TargetPattern::precedence(a, b) < 0;
  });
  std::vector<std::string> order;
  for (const auto& r : sorted) order.push_back(r.key);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "GET api.example.com/v1", "api.example.com:443/v1", "GET api.example.com",
                       "api.example.com/yz", "api.example.com/x", "api.example.com/y",
                       "GET *.example.com", "*.example.com", "*", "*.*"}));
  // A proper prefix sorts first when all else ties.
  auto a = *TargetPattern::rule("h/a*");
  auto b = *TargetPattern::rule("h/a*\xff");
  b.literal = a.literal;
  EXPECT_TRUE(TargetPattern::precedence(a, b) < 0);
  EXPECT_TRUE(TargetPattern::precedence(b, a) > 0);
  EXPECT_TRUE(TargetPattern::precedence(a, a) == 0);
}

TEST(LlmHostMap, FourRowsInOrder) {
  const auto pairs = known_llm_host_pairs();
  ASSERT_EQ(pairs.size(), 4u);
  const std::size_t lengths[] = {14, 17, 33, 25};
  const char* providers[] = {"openai", "anthropic", "google-genai", "google-genai"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pairs[i].first.size(), lengths[i]) << pairs[i].first;
    EXPECT_EQ(pairs[i].second, providers[i]);
  }
  EXPECT_EQ(kLlmHostSuffix, "-" + pairs[3].first);
}

TEST(ResolveTarget, LlmHostMapComesFirst) {
  const auto pairs = known_llm_host_pairs();
  const std::string row4 = pairs[3].first;
  // Even a `[target]` key that would match the host does not get a say.
  const Policy policy = policy_with_keys({"api.openai.com", "*", "GET *.googleapis.com"});
  const std::string googleapis_rule = "GET *.googleapis.com";
  struct Case {
    std::string host;
    std::string expected;
  } cases[] = {
      {pairs[0].first, "llm:openai"},
      {pairs[1].first, "llm:anthropic"},
      {pairs[2].first, "llm:google-genai"},
      {row4, "llm:google-genai"},
      // The suffix rule: a hyphen and the row-4 host, 26 bytes or more.
      {"us-central1-" + row4, "llm:google-genai"},
      {"-" + row4, "llm:google-genai"},
      // Without the hyphen, or with different case, the map does not apply;
      // the key "*" then takes the request.
      {"x" + row4, googleapis_rule},
      {"x." + row4, googleapis_rule},
      {"API.OPENAI.COM", "*"},
      {" " + pairs[0].first, "*"},
      {pairs[0].first + ".", "*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(policy, {.host = c.host}), c.expected) << c.host;
  }
  // With an empty table only the map applies; other hosts come back as given.
  const Policy empty;
  EXPECT_EQ(resolve(empty, {.host = pairs[1].first}), "llm:anthropic");
  EXPECT_EQ(resolve(empty, {.host = "API.Example.com"}), "API.Example.com");
  EXPECT_EQ(resolve(empty, {.host = ""}), "");
}

TEST(ResolveTarget, Table) {
  const Policy policy = policy_with_keys({
      "api.example.com",
      "GET api.example.com",
      "api.example.com/x",
      "api.example.com:443",
      "POST api.example.com/v1/*",
      "*.example.com",
      "GET *.example.com",
      "api.example.com/x/*",
      "h.test/",
      "h.test/*",
      "*.*",
      "get x",
      "py:requests.get",
      "llm:openai",
      "GET ",
      "/x",
      ":8080",
      "plain:80",
      "*.\xc3\xa4pi.de",  // *.äpi.de
      "*\xcf\x82-1.gr",   // *ς-1.gr: a final sigma
  });
  struct Case {
    const char* name;
    Req req;
    std::string expected;
  } cases[] = {
      // Tier 2: an exact bare-host key, byte for byte.
      {"exact bare host", {.host = "api.example.com", .path = "/x"}, "api.example.com"},
      {"bare host under any method", {.method = "DELETE", .host = "api.example.com"}, "api.example.com"},
      // A bare-host key that is not byte-equal is not a rule either; the
      // lower-cased host then meets the patterns only.
      {"case differs from the bare key",
       {.method = "PUT", .host = "API.Example.com", .scheme = nullopt},
       "*.example.com"},
      // Tier 3: method and literal length.
      {"method rule before the same rule without", {.host = "other.example.com"}, "GET *.example.com"},
      {"no method rule for POST", {.method = "POST", .host = "other.example.com"}, "*.example.com"},
      {"prefixed POST path",
       {.method = "POST", .host = "API.EXAMPLE.COM", .scheme = nullopt, .path = "/v1/chat"},
       "POST api.example.com/v1/*"},
      // 'GET api.example.com' (19 literal) beats 'api.example.com/x' (17)
      // and the port rule (19 literal, no method).
      {"method beats path of fewer literal characters",
       {.host = "API.example.com", .path = "/x"},
       "GET api.example.com"},
      {"lower-case method", {.method = "get", .host = "API.example.com", .path = "/x"}, "GET api.example.com"},
      {"empty method is GET", {.method = "", .host = "API.example.com", .path = "/x"}, "GET api.example.com"},
      {"mixed-case method", {.method = "pOsT", .host = "API.example.com", .scheme = nullopt, .path = "/v1/"}, "POST api.example.com/v1/*"},
      // With https the port rule (0 '*') comes before the POST rule (1 '*').
      {"fewer wildcards first", {.method = "POST", .host = "API.example.com", .path = "/v1/"}, "api.example.com:443"},
      // Ports: given, or defaulted from an exact lower-case scheme.
      {"https defaults 443", {.method = "PUT", .host = "API.example.com", .path = "/y"}, "api.example.com:443"},
      {"HTTPS gives no port", {.method = "PUT", .host = "API.example.com", .scheme = "HTTPS", .path = "/y"}, "*.example.com"},
      {"no scheme gives no port", {.method = "PUT", .host = "API.example.com", .scheme = nullopt, .path = "/y"}, "*.example.com"},
      {"given port wins over scheme", {.method = "PUT", .host = "API.example.com", .port = 8443, .path = "/y"}, "*.example.com"},
      {"given port 443 without scheme", {.method = "PUT", .host = "API.example.com", .scheme = nullopt, .port = 443}, "api.example.com:443"},
      {"http defaults 80", {.method = "PUT", .host = "PLAIN", .scheme = "http"}, "plain:80"},
      {"ftp gives no port", {.method = "PUT", .host = "PLAIN", .scheme = "ftp"}, "PLAIN"},
      // Paths: absent or empty is "/".
      {"absent path meets '/'", {.host = "H.test"}, "h.test/"},
      {"empty path meets '/'", {.host = "H.test", .path = ""}, "h.test/"},
      {"other paths meet '/*'", {.host = "H.test", .path = "/a"}, "h.test/*"},
      {"path case kept", {.method = "PUT", .host = "API.example.com", .scheme = nullopt, .path = "/X/chat"}, "*.example.com"},
      {"path glob", {.method = "PUT", .host = "API.example.com", .scheme = nullopt, .path = "/x/chat"}, "api.example.com/x/*"},
      // Two wildcards lose to one.
      {"two wildcards last", {.host = "a.b"}, "*.*"},
      {"nothing matches", {.host = "localhost"}, "localhost"},
      // 'get x' is a bare-host key: the host "get x" takes it in tier 2.
      {"lower-case method word is host text", {.host = "get x"}, "get x"},
      {"prefixed host meets a rule", {.host = "llm:openai.example.com"}, "GET *.example.com"},
      // Keys with an empty host part are skipped.
      {"empty host keys skipped", {.host = "", .path = "/x"}, ""},
      // Unicode lower-casing, not only ASCII: Ä -> ä, Σ at the end -> ς.
      {"unicode host", {.host = "WWW.\xc3\x84PI.DE"}, "*.\xc3\xa4pi.de"},
      // ΟΔΟΣ-1.GR: Σ before a hyphen ends a word, so it lower-cases to ς.
      {"final sigma", {.host = "\xce\x9f\xce\x94\xce\x9f\xce\xa3-1.GR"}, "*\xcf\x82-1.gr"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(policy, c.req), c.expected) << c.name;
}

TEST(ResolveTarget, NamespacePrefixes) {
  const Policy policy = policy_with_keys({"tool:search", "*search", "py:*", "mcp:files/*"});
  struct Case {
    std::string host;
    std::string expected;
  } cases[] = {
      // A prefixed host skips the exact-key tier (else "tool:search" would
      // win) but is still tried against the rules.
      {"tool:search", "*search"},
      {"research", "*search"},
      // Prefixed keys are never rules, whatever they hold.
      {"py:x", "py:x"},
      {"mcp:files", "mcp:files"},
      // The prefixes are byte-exact: "Tool:" is no prefix, so this host
      // meets the exact-key tier, which finds no byte-equal key.
      {"Tool:Search", "*search"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(policy, {.host = c.host}), c.expected) << c.host;
  const Policy without_rule = policy_with_keys({"tool:search", "py:*"});
  EXPECT_EQ(resolve(without_rule, {.host = "tool:search"}), "tool:search");
  for (auto prefix : {"py:", "ts:", "rs:", "llm:", "tool:", "mcp:"}) {
    EXPECT_TRUE(has_namespace_prefix(std::string(prefix) + "x")) << prefix;
  }
  EXPECT_FALSE(has_namespace_prefix("LLM:x"));
  EXPECT_FALSE(has_namespace_prefix("go:x"));
  EXPECT_FALSE(has_namespace_prefix("llm"));
}

TEST(ResolveTarget, CatchAllStar) {
  const Policy policy = policy_with_keys({"*", "*.example.com", "**", "*/x*"});
  // '*' matches everything, namespace-prefixed hosts included...
  EXPECT_EQ(resolve(policy, {.host = "py:requests.get"}), "*");
  EXPECT_EQ(resolve(policy, {.host = ""}), "*");
  // ...but any longer rule with one '*' comes first, and rules with two
  // or more never win while it is there.
  EXPECT_EQ(resolve(policy, {.host = "a.example.com"}), "*.example.com");
  EXPECT_EQ(resolve(policy, {.host = "b", .path = "/xy"}), "*");
}

TEST(ResolveTarget, LiteralCountsScalarValuesNotBytes) {
  // '*\xc3\xa9\xc3\xa9.com/' has 7 literal characters in 9 bytes;
  // 'abcd*.com/' has 9. Counted in bytes they would tie and the key bytes
  // would pick the first ('*' < 'a').
  const Policy policy = policy_with_keys({"*\xc3\xa9\xc3\xa9.com/", "abcd*.com/"});
  EXPECT_EQ(resolve(policy, {.host = "abcd\xc3\xa9\xc3\xa9.com"}), "abcd*.com/");
}

TEST(ResolveTarget, PureAndRepeatable) {
  const Policy policy = policy_with_keys({"GET *.example.com", "a.example.com/v1/*"});
  const Policy before = policy;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(resolve(policy, {.host = "a.example.com", .path = "/v1/x"}), "a.example.com/v1/*");
  }
  EXPECT_EQ(policy, before);
}

// The resolution as the rules read, step by step: build the full rule list,
// sort it by precedence, take the first match. The real function keeps only
// the best match so far; this checks that it picks the same key.
std::string reference_resolve(const Policy& policy, std::string_view method, std::string_view host,
                              std::optional<std::string_view> scheme,
                              std::optional<std::uint16_t> port,
                              std::optional<std::string_view> path) {
  for (const auto& [h, provider] : known_llm_host_pairs()) {
    if (host == h) return "llm:" + provider;
  }
  if (host.size() >= 26 && host.ends_with(kLlmHostSuffix)) return "llm:google-genai";
  if (!has_namespace_prefix(host) && policy.target.contains(std::string(host)) &&
      is_bare_host_key(host)) {
    return std::string(host);
  }
  std::vector<TargetPattern> rules;
  for (const auto& [key, value] : policy.target) {
    if (has_namespace_prefix(key) || is_bare_host_key(key)) continue;
    if (auto rule = TargetPattern::rule(key)) rules.push_back(*rule);
  }
  std::sort(rules.begin(), rules.end(), [](const TargetPattern& a, const TargetPattern& b) {
    return TargetPattern::precedence(a, b) < 0;
  });
  const auto request = ResolutionRequest::make(method, host, scheme, port, path);
  for (const auto& rule : rules) {
    if (rule.matches(request)) return rule.key;
  }
  return std::string(host);
}

TEST(ResolveTarget, NeverFailsOnRandomHostsAndKeys) {
  // Pieces that exercise every branch: methods, separators, wildcards,
  // prefixes, digits for ports, letters of both cases, multibyte letters
  // that change length when case-mapped, and bytes that are not UTF-8.
  const std::vector<std::string> pieces = {
      "GET ", "get ", "POST ", "OPTIONS ", " ", "*", "**", ":", "/", "//", "a", "B", "x",
      "example", ".", ".com", "8080", "443", "65536", "0", "py:", "llm:", "tool:", "mcp:",
      "\xc3\x84", "\xc3\x9f", "\xce\xa3", "\xc4\xb0", "\xef\xac\x80",  // Ä ß Σ İ ﬀ
      "\xff", "\xc3", "\xed\xa0\x80", "\x80", std::string(1, '\0'), "[::1]",
      "api.openai.com", "-aiplatform.googleapis.com"};
  const std::vector<std::string> methods = {"", "GET", "get", "post", "\xc3\x9f", "\xff", "PATCH "};
  const std::vector<std::optional<std::string>> schemes = {nullopt, "https", "http", "HTTP", ""};
  std::mt19937 rng(4242);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto random_text = [&](std::size_t max_pieces) {
    std::string s;
    for (std::size_t i = 0, n = pick(max_pieces + 1); i < n; ++i) s += pieces[pick(pieces.size())];
    return s;
  };
  // How often each kind of answer came up, so the test shows it reached
  // every tier.
  int llm = 0, bare_key = 0, rule_key = 0, unchanged = 0;
  for (int round = 0; round < 300; ++round) {
    Policy policy;
    std::vector<std::string> keys;
    for (std::size_t i = 0, n = pick(12); i < n; ++i) {
      keys.push_back(random_text(6));
      policy.target.emplace(keys.back(), TargetPolicy{});
    }
    for (int call = 0; call < 30; ++call) {
      // Hosts are sometimes one of the keys, so tier 2 gets its turn.
      std::string host = (!keys.empty() && pick(4) == 0) ? keys[pick(keys.size())] : random_text(6);
      std::string method = methods[pick(methods.size())];
      auto scheme = schemes[pick(schemes.size())];
      std::optional<std::uint16_t> port;
      if (pick(3) == 0) port = static_cast<std::uint16_t>(pick(3) == 0 ? 443 : pick(65536));
      std::optional<std::string> path;
      if (pick(2) == 0) path = random_text(3);
      std::optional<std::string_view> scheme_view, path_view;
      if (scheme) scheme_view = *scheme;
      if (path) path_view = *path;

      const std::string got = policy.resolve_target(method, host, scheme_view, port, path_view);
      if (got.starts_with("llm:") && !policy.target.contains(got)) {
        ++llm;
      } else if (policy.target.contains(got)) {
        ++(is_bare_host_key(got) ? bare_key : rule_key);
      } else {
        EXPECT_EQ(got, host);
        ++unchanged;
      }
      ASSERT_EQ(got, reference_resolve(policy, method, host, scheme_view, port, path_view))
          << "round " << round << " host '" << host << "'";
    }
  }
  EXPECT_GT(llm, 0);
  EXPECT_GT(bare_key, 0);
  EXPECT_GT(rule_key, 100);
  EXPECT_GT(unchanged, 100);
}

}  // namespace
}  // namespace varn
