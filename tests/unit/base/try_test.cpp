// Passing errors on: TRY in plain functions, VMKILN_CO_TRY and VMKILN_CO_CHECK in coroutines.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/loop.h"
#include "support/loop.h"

namespace vmkiln::base {
namespace {

using namespace std::chrono_literals;

// What every form is given: a text (move-only, so that a copy would not compile) or a status,
// failing or not, counting the evaluations and whether the function went on past its helper.
struct Source {
  bool fails = false;
  int calls = 0;
  bool wentOn = false;

  const Error refused = Error::WithErrno("refused", EACCES);

  Result<std::unique_ptr<std::string>> Text() {
    ++calls;
    if (fails) return std::unexpected(refused);
    return std::make_unique<std::string>("four");
  }
  Status Check() {
    ++calls;
    if (fails) return std::unexpected(refused);
    return {};
  }
};

// The forms, each giving the length of the text it got (0 after a status) or the error.
Result<size_t> resultIntoResult(Source& s) {
  auto text = TRY(s.Text());
  s.wentOn = true;
  return text->size();
}

Result<size_t> statusIntoResult(Source& s) {
  TRY(s.Check());
  s.wentOn = true;
  return 0;
}

Status resultIntoStatus(Source& s) {
  TRY(s.Text());
  s.wentOn = true;
  return {};
}

Status statusIntoStatus(Source& s) {
  TRY(s.Check());
  s.wentOn = true;
  return {};
}

loop::Task<Result<size_t>> coResult(Source& s) {
  VMKILN_CO_TRY(text, s.Text());
  s.wentOn = true;
  co_return text->size();
}

loop::Task<Result<std::unique_ptr<std::string>>> textLater(Source& s) {
  co_await loop::Sleep(0ns);
  co_return s.Text();
}

loop::Task<Result<size_t>> coAwaited(Source& s) {
  auto r = co_await textLater(s);
  VMKILN_CO_TRY(text, std::move(r));
  s.wentOn = true;
  co_return text->size();
}

loop::Task<Status> coStatus(Source& s) {
  VMKILN_CO_CHECK(s.Check());
  s.wentOn = true;
  co_return Status{};
}

loop::Task<Status> coResultIntoStatus(Source& s) {
  VMKILN_CO_CHECK(s.Text());
  s.wentOn = true;
  co_return Status{};
}

// A Status as a length of 0, written out by hand so that the helpers do not check themselves.
Result<size_t> asLength(const Status& st) {
  if (!st) return std::unexpected(st.error());
  return 0;
}

template <class T>
T onLoop(loop::Task<T> task) {
  test::Loop l;
  return l.Run(std::move(task));
}

TEST(Try, PassesTheValueOnOrReturnsTheErrorUnchanged) {
  struct Case {
    const char* what;
    std::function<Result<size_t>(Source&)> run;
    size_t length;  // on success
  };
  const Case cases[] = {
      {"TRY of a Result in a Result of another type", resultIntoResult, 4},
      {"TRY of a Status in a Result", statusIntoResult, 0},
      {"TRY of a Result in a Status", [](Source& s) { return asLength(resultIntoStatus(s)); }, 0},
      {"TRY of a Status in a Status", [](Source& s) { return asLength(statusIntoStatus(s)); }, 0},
      {"VMKILN_CO_TRY of an expression", [](Source& s) { return onLoop(coResult(s)); }, 4},
      {"VMKILN_CO_TRY of an awaited result", [](Source& s) { return onLoop(coAwaited(s)); }, 4},
      {"VMKILN_CO_CHECK of a Status", [](Source& s) { return asLength(onLoop(coStatus(s))); }, 0},
      {"VMKILN_CO_CHECK of a Result", [](Source& s) { return asLength(onLoop(coResultIntoStatus(s))); }, 0},
  };
  for (const auto& c : cases) {
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fails ? ", failing" : ", succeeding"));
      Source s{.fails = fails};
      const Result<size_t> got = c.run(s);
      EXPECT_EQ(s.calls, 1) << "the expression is evaluated once";
      EXPECT_EQ(s.wentOn, !fails);
      if (!fails) {
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(*got, c.length);
        continue;
      }
      ASSERT_FALSE(got.has_value());
      // The very error given, not one made again from its text: both share their one node.
      EXPECT_EQ(&got.error().Text(), &s.refused.Text());
      EXPECT_EQ(got.error().Code(), EACCES);
    }
  }
}

}  // namespace
}  // namespace vmkiln::base
