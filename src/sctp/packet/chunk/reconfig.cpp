/*
 * Converts a chunk holding one or two parameters to and from bytes. Parsing builds each parameter
 * from its type and finds the second one from the length of the first. Marshalling runs the other
 * way and puts padding only between the two.
 */
#include "sctp/packet/chunk/reconfig.hpp"

#include "core/strfmt.hpp"
#include "sctp/packet/registry.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

namespace {

Result<paramPtr> readParam(const SharedBytes& bytes) {
  auto t = parseParamType(bytes.span());
  if (!t) return fail(Error::wrap(ErrChunkParseParamTypeFailed, t.error()));
  return buildParam(*t, bytes);
}

}  // namespace

Error chunkReconfig::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  auto a = readParam(raw);
  if (!a) return a.error();
  paramA = std::move(*a);
  paramB.reset();
  // length() counts the 4-byte parameter header but not padding, so a length of 18 puts paramB at
  // offset 20. A value that ends at or before that offset has no second parameter.
  const size_t n = static_cast<size_t>(paramA->length()) + static_cast<size_t>(getPadding(paramA->length()));
  if (n < raw.size()) {
    auto b = readParam(raw.slice(n));
    if (!b) return b.error();
    paramB = std::move(*b);
  }
  return {};
}

Error chunkReconfig::marshalTo(Bytes& out) const {
  const size_t start = out.size();
  if (!paramA) return Error::withDetail(ErrChunkMarshalParamAReconfigFailed, "<nil>");
  auto a = paramA->marshal();
  if (!a) return Error::wrap(ErrChunkMarshalParamAReconfigFailed, a.error());
  if (Error e = marshalChunkHeader(out, ctReconfig, flags, 0)) return e;
  appendBytes(out, *a);
  if (paramB) {
    auto b = paramB->marshal();
    if (!b) {
      // Drops the header and paramA already written, so this failure leaves out as it was.
      out.resize(start);
      return Error::wrap(ErrChunkMarshalParamBReconfigFailed, b.error());
    }
    padByte(out, getPadding(a->size()));
    appendBytes(out, *b);
  }
  return finishChunk(out, start);
}

std::string chunkReconfig::String() const {
  std::string s = "Param A:\n " + (paramA ? paramA->String() : std::string("<nil>"));
  if (paramB) s += "Param B:\n " + paramB->String();
  return s;
}

}  // namespace qv::sctp
