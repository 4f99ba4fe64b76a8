// The route table, the standard refusals, and the readers of queries and JSON bodies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "http/http_query.h"
#include "http_test_support.h"

namespace orvanto::testing {
namespace {

TEST(Routes, UnknownPathsAndWrongMethods) {
  HttpWorld world;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;  // nullptr: no Allow header
  };
  const Case cases[] = {
      {"GET", "/api/orvanto/v2/register", 405, "POST"},
      {"POST", "/health", 405, "GET,HEAD"},
      {"GET", "/api/orvanto/v2/info/", 404, nullptr},
      {"GET", "/API/info", 404, nullptr},
      {"GET", "/upload/12", 405, "PUT"},
      {"GET", "/upload//offset", 404, nullptr},
      {"DELETE", "/upload/12/offset", 405, "GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpResponse reply = route(world.state, make_request(c.method, c.target));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
    const std::string* allow = reply.header("Allow");
    if (c.allow == nullptr) {
      EXPECT_EQ(allow, nullptr);
    } else {
      ASSERT_NE(allow, nullptr);
      EXPECT_EQ(*allow, c.allow);
    }
  }
}

TEST(Routes, HeadRunsTheGetRouteWithoutItsBody) {
  HttpWorld world;
  Router router = build_router(world.state);
  auto planned = router.plan(make_request("HEAD", "/api/info"), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<RoutePlan>(planned));
  EXPECT_TRUE(std::get<RoutePlan>(planned).head);
  EXPECT_EQ(std::get<RoutePlan>(planned).route, RouteId::Info);
}

TEST(JsonBodies, ContentTypes) {
  HttpWorld world;
  struct Case {
    const char* content_type;  // nullptr: none
    int status;
  };
  const Case cases[] = {
      {"application/json", 200},
      {"application/json; charset=utf-8", 200},
      {"Application/JSON", 200},
      {"application/vnd.example+json", 200},
      {"text/plain", 415},
      {"application/jsonx", 415},
      {"application/json; charset", 415},
      {"application/json\x01", 415},
      {nullptr, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type ? c.content_type : "(none)");
    std::vector<HttpHeader> headers;
    if (c.content_type) headers.push_back({"content-type", c.content_type});
    HttpResponse reply = route(
        world.state, make_request("POST", "/api/orvanto/v2/register", headers), R"({"alias":"A"})");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 415) {
      EXPECT_EQ(reply.body, "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(*reply.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(JsonBodies, EachRouteCapsItsBody) {
  HttpWorld world;
  struct Case {
    const char* path;
    std::size_t limit;
  };
  for (const Case& c : {Case{"/api/orvanto/v2/register", kRegisterBodyLimit},
                        Case{"/api/orvanto/v2/prepare-upload", kPrepareUploadBodyLimit}}) {
    SCOPED_TRACE(c.path);
    Router router = build_router(world.state);
    HttpRequest request = make_request("POST", c.path, {{"Content-Type", "application/json"}});
    // Declared too long: refused from the header alone.
    auto planned = router.plan(request, c.limit + 1);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(planned));
    EXPECT_EQ(std::get<HttpResponse>(planned).status, 413);
    EXPECT_EQ(std::get<HttpResponse>(planned).body,
              "Failed to buffer the request body: length limit exceeded");
    // Undeclared (chunked) and too long: refused while reading.
    planned = router.plan(request, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<RoutePlan>(planned));
    MemoryBodySource body(std::string(c.limit + 1, ' '));
    HttpResponse reply = run_task(router.run(std::get<RoutePlan>(planned), request, body));
    EXPECT_EQ(reply.status, 413);
  }
  // A register body just under its cap is read.
  std::string padded =
      R"({"alias":"A","pad":")" + std::string(kRegisterBodyLimit - 40, 'x') + "\"}";
  EXPECT_EQ(post_json(world.state, "/api/orvanto/v2/register", padded).status, 200);
}

TEST(JsonBodies, ShapesAndSyntax) {
  HttpWorld world;
  const std::string bad_shape = "Failed to deserialize the JSON body into the target type: ";
  const std::string bad_json = "Failed to parse the request body as JSON: ";
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    int status;
    std::string text_prefix;  // empty: not checked
  };
  const char* reg = "/api/orvanto/v2/register";
  const char* prep = "/api/orvanto/v2/prepare-upload";
  const Case cases[] = {
      {"missing_alias", reg, R"({"deviceId":"d"})", 422,
       bad_shape + "missing field `alias` at line 1 column"},
      {"duplicate_alias", reg, R"({"alias":"a","alias":"b"})", 422,
       bad_shape + "duplicate field `alias`"},
      {"array_of_one", reg, R"(["only alias"])", 200, ""},
      {"array_of_four", reg, R"(["a","b",null,"x"])", 400, bad_json},
      {"empty_array", reg, R"([])", 422,
       bad_shape + "invalid length 0, expected struct V2RegisterDto with 3 elements"},
      {"string_body", reg, R"("a")", 422,
       bad_shape + "invalid type: string \"a\", expected struct V2RegisterDto"},
      {"unknown_keys_ignored", reg, R"({"x":[1,{}],"alias":"a","y":null})", 200, ""},
      {"trailing_value_ignored", reg, R"({"alias":"a"} {"alias":"b"})", 200, ""},
      {"syntax_error", reg, R"({"alias":)", 400, bad_json},
      {"not_json", reg, "hello", 400, bad_json},
      {"nested_path", prep, R"({"info":{},"files":{}})", 422,
       bad_shape + "info: missing field `alias`"},
      {"size_fraction", prep,
       R"({"info":{"alias":"a"},"files":{"k":{"id":"i","fileName":"f","size":1.0}}})", 422,
       bad_shape + "files.k.size: invalid type"},
      {"size_negative", prep,
       R"({"info":{"alias":"a"},"files":{"k":{"id":"i","fileName":"f","size":-1}}})", 422,
       bad_shape + "files.k.size: invalid value"},
      {"mtime_null", prep,
       R"({"info":{"alias":"a"},"files":{"k":{"id":"i","fileName":"f","size":1,"mtimeMs":null}}})",
       200, ""},
      {"missing_files", prep, R"({"info":{"alias":"a"}})", 422,
       bad_shape + "missing field `files`"},
      {"file_as_array_too_long", prep,
       R"({"info":{"alias":"a"},"files":{"k":["i","f",1,null,null,1]}})", 400, bad_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse reply = post_json(world.state, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.text_prefix.empty()) {
      EXPECT_TRUE(reply.body.starts_with(c.text_prefix)) << reply.body;
    }
  }
}

TEST(JsonBodies, RepeatedFileKeysKeepTheLastEntry) {
  auto dto = read_prepare_upload_body(
      R"({"info":["a"],"files":{"k":{"id":"1","fileName":"x","size":1},"k":{"id":"2","fileName":"y","size":2}}})");
  ASSERT_TRUE(dto);
  ASSERT_EQ(dto->files.size(), 1u);
  EXPECT_EQ(dto->files["k"].id, "2");
  EXPECT_EQ(dto->info.alias, "a");
  EXPECT_EQ(dto->info.device_id, "");
  EXPECT_FALSE(dto->info.app_version);
}

// The offer's reader goes through the text once without a tree; it must give the tree reader's
// answer for every body: the same records, the same refusal and the same text (a shape error
// early in a body whose syntax breaks later is still a syntax error, a record written as an
// array with too many elements is refused for that before any fault inside it, and so on).
void expect_the_tree_readers_answer(const std::string& body) {
  SCOPED_TRACE(body.substr(0, 160));
  auto streamed = read_prepare_upload_body(body);
  auto tree = read_prepare_upload_body_by_tree(body);
  ASSERT_EQ(static_cast<bool>(streamed), static_cast<bool>(tree));
  if (!tree) {
    EXPECT_EQ(streamed.error().syntax, tree.error().syntax);
    EXPECT_FALSE(streamed.error().too_large);
    EXPECT_EQ(streamed.error().description, tree.error().description);
    return;
  }
  EXPECT_EQ(streamed->info.alias, tree->info.alias);
  EXPECT_EQ(streamed->info.device_id, tree->info.device_id);
  EXPECT_EQ(streamed->info.app_version, tree->info.app_version);
  EXPECT_EQ(streamed->files, tree->files);
}

TEST(JsonBodies, StreamedOfferReaderAnswersAsTheTreeReader) {
  const std::string file = R"({"id":"i","fileName":"f","size":1})";
  const std::string info = R"("info":{"alias":"a"})";
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::string cases[] = {
      // Accepted.
      R"({"info":{"alias":"a","deviceId":"d","appVersion":"1"},"files":{"k1":{"id":"x","fileName":"IMG.jpg","size":3000000,"mtimeMs":1723000000000,"albumName":"Cam"},"k\u00e9\"\\":{"id":"y","fileName":"b","size":0,"mtimeMs":-5,"albumName":null}}})",
      R"({"files":{},"info":{"alias":"a","appVersion":null},"x":{"info":[{"alias":1}],"files":7}})",
      R"(  {"info":{"alias":"a"},"files":{"k":{"size":2,"fileName":"f","id":"i","extra":[{"id":1}],"id2":null}}}  trailing)",
      R"({"info":{"alias":"a"},"files":{"k":{"id":"1","fileName":"x","size":1},"k":{"id":"2","fileName":"y","size":2}}})",
      R"({"info":{"alias":"a"},"files":{"k":{"id":"i","fileName":"f","size":18446744073709551615,"mtimeMs":9223372036854775807}}})",
      // Forms only the tree reader knows, and values at the edges of their types.
      R"({"info":["a","d",null],"files":{"k":["i","f",1]}})",
      R"([{"alias":"a"},{}])",
      R"({"info":{"alias":"a"},"files":{"k":{"id":"i","fileName":"f","size":-0}}})",
      R"({"info":{"alias":"a"},"files":{"k":{"id":"i","fileName":"f","size":1,"mtimeMs":9223372036854775808}}})",
      R"({"info":{"alias":"a"},"files":{"k":{"id":"i","fileName":"f","size":1e3}}})",
      R"({"info":{"alias":"a"},"files":{"k":{"id":"i","fileName":"f","size":18446744073709551616}}})",
      // Refused for their shape.
      R"({"info":{"alias":"a"}})",
      R"({"files":{}})",
      "{" + info + R"(,"files":{},"info":{"alias":"b"}})",
      "{" + info + R"(,"files":{"k":{"id":"i","fileName":"f","size":1,"id":"j"}}})",
      "{" + info + R"(,"files":{"k":{"id":"i","fileName":"f"}}})",
      "{" + info + R"(,"files":{"k":{"id":1,"fileName":"f","size":1}}})",
      "{" + info + R"(,"files":{"k":{"id":"i","fileName":"f","size":"1"}}})",
      "{" + info + R"(,"files":{"k":{"id":"i","fileName":"f","size":1,"albumName":5}}})",
      "{" + info + R"(,"files":{"k":{"id":"i","fileName":"f","size":1,"mtimeMs":1.5}}})",
      "{" + info + R"(,"files":{"k":5}})",
      "{" + info + R"(,"files":[]})",
      R"({"info":{"alias":"a","deviceId":null},"files":{}})",
      R"({"info":{"alias":"a","alias":"b"},"files":{}})",
      R"({"info":"a","files":{}})",
      R"("text")",
      "null",
      // Refused as text that is not JSON, some after a shape error earlier in the body.
      "",
      "\xEF\xBB\xBF{" + info + R"(,"files":{}})",
      "{" + info + R"(,"files":{"k":{"id":1}},})",
      "{" + info + R"(,"files":{"k":{"id":"i","fileName":"f","size":1}})",
      "{" + info + R"(,"files":{"k":["i","f",1,null,null,1]}})",
      "{" + info + R"(,"files":{"k":)" + file + R"(,"x":)" + deep + "}}",
      "{" + info + R"(,"files":{"k":{"id":"\ud800","fileName":"f","size":1}}})",
      "{" + info + ",\"files\":{\"k\xff\":" + file + "}}",
      // Arrays with more elements than their record has fields: refused for that (400), in
      // place of the faults inside them, at the end of the first element too many.
      "{" + info + R"(,"files":{"k":["i",5,1,null,null,{"x":[1]}]}})",
      R"([{"alias":1},{"k":{"id":2}},[3]])",
      R"([["a",2,null,4],{"k":5}])",
      R"([{"alias":"a"},{"k":["i","f",1,null,null,6]},3])",
      R"({"info":{"alias":"a"},"files":{"k":["i","f",1,2,null],"":{"id":1}}})",
      R"({"info":["a","d",null,"x"],"files":{}})",
      // Faults at the edges of records and inside members nobody reads.
      R"([{"alias":"a"}])",
      R"({"info":{"alias":"a"},"files":{"":{"id":"i","fileName":"f","size":1,"size":2}}})",
      R"({"info":{"alias":"a"},"x":[1,{"y":tru}],"files":{}})",
      R"({"info":{"alias":"a"},"files":{"k":{"id":"i","fileName":"f","size":1,"mtimeMs":{}}}})",
      R"({"info":{"alias":"a","appVersion":[null]},"files":{}})",
      R"({"info":{"alias":"a"},"files":{"k":{"id":"i","fileName":"f","size":1}},"files":5})",
      "{" + info +
          R"(,"files":{"k":{"id":"i","fileName":"f","size":1,"mtimeMs":-9223372036854775809}}})",
  };
  for (const auto& body : cases) expect_the_tree_readers_answer(body);
}

// The same for many bodies made by cutting and splicing valid offers of every form at random
// (a fixed seed, so a failure repeats).
TEST(JsonBodies, StreamedOfferReaderAnswersAsTheTreeReaderForMangledOffers) {
  const std::string seeds[] = {
      R"({"info":{"alias":"a","deviceId":"d","appVersion":"1"},"files":{"k1":{"id":"x","fileName":"n","size":3,"mtimeMs":-4,"albumName":"c"},"k2":["y","m",0,null,"b"]},"z":[{}]})",
      R"([["a","d"],{"k":{"albumName":null,"size":1,"fileName":"f","id":"i"},"k":["j","g",2]}])",
  };
  const std::string_view pieces[] = {
      "[",         "]",
      "{",         "}",
      ",",         ":",
      "\"",        "1",
      "-1",        "1.5",
      "1e2",       "null",
      "true",      "\"s\"",
      "\"id\"",    "\"size\"",
      "\"files\"", "\"info\"",
      "\"alias\"", "[1,2,3,4,5,6]",
      "{}",        "18446744073709551616",
      " ",
  };
  std::mt19937 random(20240611);
  auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int round = 0; round < 20000; ++round) {
    std::string body = seeds[below(std::size(seeds))];
    for (std::size_t changes = 1 + below(3); changes > 0; --changes) {
      std::size_t at = below(body.size() + 1);
      switch (below(3)) {
        case 0:
          body.erase(at, 1 + below(8));
          break;
        case 1:
          body.insert(at, pieces[below(std::size(pieces))]);
          break;
        default:
          body.insert(at, body.substr(below(body.size() + 1), below(24)));
          break;
      }
    }
    expect_the_tree_readers_answer(body);
    if (::testing::Test::HasFailure()) break;
  }
}

// Records are taken from the memory they may use as they are read: an offer that outgrows it is
// refused as too large, while faults of its text or shape keep their own answer.
TEST(JsonBodies, AnOffersRecordsTakeRoomFromTheBudget) {
  std::string body = R"({"info":{"alias":"a"},"files":{)";
  for (int i = 0; i < 20000; ++i) {
    body +=
        fmt::format(R"({}"k{}":{{"id":"a-long-enough-id-{}","fileName":"IMG_{}.JPG","size":1}})",
                    i ? "," : "", i, i, i);
  }
  const std::string valid = body + "}}";

  TestBudget roomy(1ULL << 30);
  auto read = read_prepare_upload_body(valid, roomy);
  ASSERT_TRUE(read);
  std::uint64_t cost = 0;
  for (const auto& entry : read->files) cost += offered_file_memory(entry);
  EXPECT_EQ(roomy.held, cost);  // the caller's to give back
  EXPECT_GT(cost, valid.size());

  // A valid offer that outgrows the room, and two refused at their end (the last brace
  // missing, a size given as a text): only the first is refused for its size.
  const std::string cases[] = {
      valid,
      body + "}",
      body.substr(0, body.rfind("\"size\":1")) + R"("size":"1"}}})",
  };
  for (const auto& text : cases) {
    TestBudget tight(cost / 2);
    auto refused = read_prepare_upload_body(text, tight);
    ASSERT_FALSE(refused);
    EXPECT_LE(tight.peak, cost / 2);
    if (text == valid) {
      EXPECT_TRUE(refused.error().too_large);
      EXPECT_EQ(tight.held, 0u);
    } else {
      EXPECT_LT(tight.held, 1024u);  // the records went back; what the refusal quotes stays
      auto tree = read_prepare_upload_body_by_tree(text);
      EXPECT_FALSE(refused.error().too_large);
      EXPECT_EQ(refused.error().syntax, tree.error().syntax);
      EXPECT_EQ(refused.error().description, tree.error().description);
    }
  }
}

// The parser keeps the text from the last string or number on as it reads, and a refusal of
// a token quotes it (a line break as eight bytes): a body made to have it hold or quote
// megabytes takes room for that too, refused as too large where the budget cannot hold it and
// answered as before where it can.
TEST(JsonBodies, WhatTheParserHoldsAndQuotesTakesRoomToo) {
  const std::string breaks = R"({"info":{"alias":"a"},"files":{},"x":[)" +
                             std::string(1 << 20, '\n') + "x]}";
  const std::string blanks = "[" + std::string(1 << 20, ' ');
  for (const std::string& text : {breaks, blanks}) {
    TestBudget roomy(64 << 20);
    auto answered = read_prepare_upload_body(text, roomy);
    ASSERT_FALSE(answered);
    EXPECT_FALSE(answered.error().too_large);
    EXPECT_EQ(answered.error().description, read_prepare_upload_body_by_tree(text).error().description);
    TestBudget tight(4 << 20);
    auto refused = read_prepare_upload_body(text, tight);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().too_large);
    EXPECT_EQ(tight.held, 0u);
  }
}

TEST(Queries, TypedQueries) {
  struct Case {
    const char* query;
    std::string expected;  // "ok offset limit" or the refusal text
  };
  const Case cases[] = {
      {"", "ok 0 200"},
      {"limit=5&offset=7&other=x", "ok 7 5"},
      {"limit=%2B5", "ok 0 5"},
      {"limit=+5", "invalid digit found in string"},
      {"limit=abc", "invalid digit found in string"},
      {"limit=-1", "invalid digit found in string"},
      {"limit=", "cannot parse integer from empty string"},
      {"limit=18446744073709551615", "ok 0 18446744073709551615"},
      {"limit=18446744073709551616", "number too large to fit in target type"},
      {"offset=1&offset=2", "duplicate field `offset`"},
      {"Limit=3", "ok 0 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = decode_page_query(c.query);
    std::string got = page ? fmt::format("ok {} {}", page->offset, page->limit) : page.error();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Queries, DecodingAndRequiredKeys) {
  auto upload = decode_upload_query("token=t%20x+y&fileId=f%2Fid&sessionId=s&sessionid=ignored");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->session_id, "s");
  EXPECT_EQ(upload->file_id, "f/id");
  EXPECT_EQ(upload->token, "t x y");
  EXPECT_EQ(decode_upload_query("sessionId=a&fileId=b").error(), "missing field `token`");
  EXPECT_EQ(decode_upload_query("token=a").error(), "missing field `sessionId`");
  EXPECT_EQ(decode_session_query("sessionId=a&sessionId=b").error(), "duplicate field `sessionId`");
  EXPECT_EQ(decode_asset_query("assetId=%zz%4").value().asset_id, "%zz%4");
  EXPECT_EQ(decode_asset_query("assetId=%FF").value().asset_id, "\xEF\xBF\xBD");
  EXPECT_EQ(query_free_map("src=a&src=b&x")["src"], "b");

  HttpWorld world;
  HttpResponse reply =
      route(world.state, make_request("GET", "/api/orvanto/v2/files?limit=abc",
                                      {{kPairTokenHeader.data(), kPairToken.data()}}));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Failed to deserialize query string: invalid digit found in string");
}

}  // namespace
}  // namespace orvanto::testing
