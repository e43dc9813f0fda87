/*
 * Checks that an error is matched by the identity of its ErrorKind object and not by its text.
 * Detail, wrapping, replaced text and added kinds must all leave the underlying kinds visible to
 * is().
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qv {
namespace {

const ErrorKind ErrBase("base failure");
const ErrorKind ErrOther("other failure");

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.is(ErrBase));
}

TEST(Error, IdentityNotText) {
  // Same text as ErrBase but a separate object, so it must not match.
  const ErrorKind lookalike("base failure");
  Error e = ErrBase;
  EXPECT_TRUE(e.is(ErrBase));
  EXPECT_FALSE(e.is(lookalike));
  EXPECT_EQ(e.message(), "base failure");
}

TEST(Error, CompositesKeepTheirBase) {
  struct Case {
    Error err;
    std::string text;
    bool isBase, isOther;
  } cases[] = {
      {Error::withDetail(ErrBase, "detail 7"), "base failure: detail 7", true, false},
      {Error::wrap(ErrOther, Error::withDetail(ErrBase, "x")), "other failure: base failure: x", true, true},
      {Error::withText(ErrBase, "custom text").also(ErrTimeout), "custom text", true, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(c.err.is(ErrBase), c.isBase) << c.text;
    EXPECT_EQ(c.err.is(ErrOther), c.isOther) << c.text;
  }
  // also() adds a kind without changing the message, which stays "custom text".
  EXPECT_TRUE(cases[2].err.is(ErrTimeout));
}

TEST(Error, SystemErrorsKeepErrno) {
  Error e = sysError("connect", ECONNREFUSED);
  EXPECT_EQ(e.message(), "connect: Connection refused");
  EXPECT_TRUE(e.is(ErrSystem));
  // One system error answers to the general kind and to the kind of its own errno, but not to that
  // of another errno.
  EXPECT_TRUE(e.is(errnoKind(ECONNREFUSED)));
  EXPECT_FALSE(e.is(errnoKind(ENOENT)));
  EXPECT_EQ(sysErrno(e), ECONNREFUSED);
}

}  // namespace
}  // namespace qv
