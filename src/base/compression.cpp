/*
 * Compresses and decompresses whole in-memory strings in five formats. gzip, zlib and raw deflate
 * share one compress loop and one decompress loop and are told apart by the window-bits value that
 * picks the wrapper; brotli and LZ4 frames have functions of their own. Every decompressor works
 * in turns: get room from a BoundedOutput, let the library decode into it, add up the bytes
 * produced, and check the limit before accepting the end of the stream. Bad input comes back as an
 * error value, while a compressor that fails throws.
 */
#include "base/compression.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace tavlo {
namespace {

constexpr std::size_t kInitialOutput = 16 * 1024;
constexpr std::size_t kMaxZlibChunk = UINT_MAX;  // zlib counts in uInt

// Output buffer of a decompressor: grows geometrically and never beyond `max_output + 1` bytes,
// the one extra byte telling "exactly at the limit" from "over it".
class BoundedOutput {
 public:
  // The first allocation guesses a fourfold expansion, with 16 KiB as the least, and is cut to the
  // limit: 10,000 input bytes start with 40,000, but max_output 100 starts with 101. SIZE_MAX is
  // kept as it is because adding one would wrap to 0.
  BoundedOutput(std::size_t input_size, std::size_t max_output)
      : max_output_(max_output),
        capacity_limit_(max_output == SIZE_MAX ? SIZE_MAX : max_output + 1),
        first_size_(std::min(capacity_limit_, std::max(kInitialOutput, input_size * 4))) {}

  // Makes room for more output; false when the buffer is full at its limit.
  bool reserve_room() {
    if (produced_ < buffer_.size()) return true;
    if (buffer_.size() >= capacity_limit_) return false;
    const std::size_t grown = buffer_.empty() ? first_size_ : buffer_.size() * 2;
    // Doubling runs until the limit cuts it short: with max_output 100,000 and a small input the
    // sizes are 16,384, 32,768, 65,536 and 100,001. The size grows by at least one byte here, so a
    // true result means free_size() is not 0.
    buffer_.resize(std::min(capacity_limit_, std::max(grown, buffer_.size() + 1)));
    return true;
  }
  // Valid only until the next reserve_room, which may reallocate the buffer, so the loops fetch it
  // again on every turn.
  char* free_data() { return buffer_.data() + produced_; }
  std::size_t free_size() const { return buffer_.size() - produced_; }
  // `n` must not exceed free_size(); the decoders pass the room they offered less the room left
  // over.
  void advance(std::size_t n) { produced_ += n; }
  bool over_limit() const { return produced_ > max_output_; }
  // Trims the unused tail and gives the buffer away, so this is the last call on the object.
  std::string take() {
    buffer_.resize(produced_);
    return std::move(buffer_);
  }

 private:
  std::string buffer_;
  std::size_t produced_ = 0;  // bytes of buffer_ holding output
  std::size_t max_output_;
  // Must stay declared before first_size_, whose initializer reads it: members are initialized in
  // declaration order.
  std::size_t capacity_limit_;
  std::size_t first_size_;
};

std::unexpected<Error> corrupt(std::string_view format, const char* detail) {
  std::string text = "corrupt " + std::string(format) + " data";
  // `detail` may be null or empty, as zlib does not set a message for every error.
  if (detail != nullptr && *detail != '\0') text += std::string(": ") + detail;
  return fail(ErrorKind::invalid_input, std::move(text));
}

std::unexpected<Error> truncated(std::string_view format) {
  return fail(ErrorKind::invalid_input, "truncated " + std::string(format) + " data");
}

std::unexpected<Error> over_limit(std::string_view format, std::size_t max_output) {
  return fail(ErrorKind::limit_exceeded, std::string(format) + " data decompresses to more than " +
                                             std::to_string(max_output) + " bytes");
}

std::unexpected<Error> trailing(std::string_view format) {
  return fail(ErrorKind::invalid_input,
              "unexpected bytes after the end of the " + std::string(format) + " data");
}

// window_bits: 15 zlib, -15 raw deflate, 16 + 15 gzip.
std::string deflate_with(std::string_view bytes, int level, int window_bits, bool gzip_header) {
  // Zeroed allocator fields make zlib use its default allocator.
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  // Must outlive the deflate calls, since zlib keeps only the pointer. Its zero fields leave out
  // name, time and header checksum, which is why one header byte can be patched at the end without
  // making the file invalid.
  gz_header header{};
  if (gzip_header) {
    header.os = 255;  // "unknown", so the bytes do not depend on the machine
    deflateSetHeader(&stream, &header);
  }
  // Asked for after the header is set, so that the estimate includes it. The whole result normally
  // fits at once; the loop grows the buffer if it does not.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  int ret = Z_OK;
  while (ret != Z_STREAM_END) {
    if (out_pos == out.size()) out.resize(out.size() * 2 + 64);
    const std::size_t in_chunk = std::min(bytes.size() - in_pos, kMaxZlibChunk);
    const std::size_t out_chunk = std::min(out.size() - out_pos, kMaxZlibChunk);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + in_pos));
    stream.avail_in = static_cast<uInt>(in_chunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
    stream.avail_out = static_cast<uInt>(out_chunk);
    // Z_FINISH may only be given with the final piece of input. Once true this stays true, because
    // in_pos never goes back, so a finish that runs out of room is continued with Z_FINISH as zlib
    // requires.
    const bool last = in_pos + in_chunk == bytes.size();
    ret = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    // zlib leaves the unused amounts in avail_in and avail_out, so the differences are this turn's
    // progress, which may be less than was offered.
    in_pos += in_chunk - stream.avail_in;
    out_pos += out_chunk - stream.avail_out;
    // Z_OK and Z_BUF_ERROR are not failures here: they lead to another turn with more input or
    // room.
    if (ret == Z_STREAM_ERROR) {
      deflateEnd(&stream);
      throw std::runtime_error("deflate failed");
    }
  }
  deflateEnd(&stream);
  out.resize(out_pos);
  // The extra-flags byte would say "best" or "fastest" at levels 9 and 1; keep it 0 so the header
  // is the same at every level.
  if (gzip_header && out.size() > 8) out[8] = 0;
  return out;
}

Result<std::string> inflate_with(std::string_view in, std::size_t max_output, int window_bits,
                                 std::string_view format) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return fail("out of memory");
  // Releases zlib's state on each return below and also when growing the output throws.
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};

  BoundedOutput out(in.size(), max_output);
  std::size_t in_pos = 0;
  for (;;) {
    if (!out.reserve_room()) return over_limit(format, max_output);
    const std::size_t in_chunk = std::min(in.size() - in_pos, kMaxZlibChunk);
    const std::size_t out_chunk = std::min(out.free_size(), kMaxZlibChunk);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_pos));
    stream.avail_in = static_cast<uInt>(in_chunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.free_data());
    stream.avail_out = static_cast<uInt>(out_chunk);
    const int ret = inflate(&stream, Z_NO_FLUSH);
    in_pos += in_chunk - stream.avail_in;
    out.advance(out_chunk - stream.avail_out);
    // Tested before the status, so a stream that ends on the extra byte is still refused: with
    // max_output 10, an 11-byte result fails even if inflate reports its end. A result of exactly
    // 10 bytes passes, the spare byte letting inflate reach the end marker.
    if (out.over_limit()) return over_limit(format, max_output);
    switch (ret) {
      case Z_STREAM_END:
        // inflate stops at the end of the first stream, so a second gzip member also counts as
        // trailing bytes.
        if (in_pos != in.size()) return trailing(format);
        return out.take();
      // Used-up input is not judged here: later turns fetch output still pending, then inflate
      // reports Z_BUF_ERROR and the input is found truncated.
      case Z_OK:
        break;
      case Z_BUF_ERROR:
        // No progress possible: either out of room (grown on the next turn) or out of input.
        if (in_pos == in.size() && out.free_size() > 0) return truncated(format);
        break;
      case Z_NEED_DICT:
        return corrupt(format, "preset dictionary required");
      case Z_MEM_ERROR:
        return fail("out of memory");
      default:
        return corrupt(format, stream.msg);
    }
  }
}

}  // namespace

std::string gzip_compress(std::string_view bytes, int level) {
  return deflate_with(bytes, level, 16 + MAX_WBITS, true);
}

Result<std::string> gzip_decompress(std::string_view gzip, std::size_t max_output) {
  return inflate_with(gzip, max_output, 16 + MAX_WBITS, "gzip");
}

std::string deflate_compress(std::string_view bytes, int level) {
  return deflate_with(bytes, level, -MAX_WBITS, false);
}

// Raw deflate carries no checksum, so damaged input that still forms a valid stream gives wrong
// bytes without an error; gzip and zlib compare theirs at the end.
Result<std::string> deflate_decompress(std::string_view deflate, std::size_t max_output) {
  return inflate_with(deflate, max_output, -MAX_WBITS, "deflate");
}

std::string zlib_compress(std::string_view bytes, int level) {
  return deflate_with(bytes, level, MAX_WBITS, false);
}

Result<std::string> zlib_decompress(std::string_view zlib, std::size_t max_output) {
  return inflate_with(zlib, max_output, MAX_WBITS, "zlib");
}

std::string brotli_compress(std::string_view bytes, int quality, int window_bits) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) throw std::bad_alloc();
  struct Destroy {
    BrotliEncoderState* s;
    ~Destroy() { BrotliEncoderDestroyInstance(s); }
  } destroy{state};
  // Out-of-range settings are pulled to the nearest bound instead of failing: quality 15 becomes
  // 11, window 30 becomes 24.
  BrotliEncoderSetParameter(
      state, BROTLI_PARAM_QUALITY,
      static_cast<std::uint32_t>(std::clamp(quality, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY)));
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN,
                            static_cast<std::uint32_t>(std::clamp(
                                window_bits, BROTLI_MIN_WINDOW_BITS, BROTLI_MAX_WINDOW_BITS)));

  std::string out;
  std::size_t out_pos = 0;
  std::size_t avail_in = bytes.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // The whole input is at hand, so every call asks to finish; the encoder moves next_in and
  // avail_in forward itself, and the loop only supplies room until the last output is out.
  while (!BrotliEncoderIsFinished(state)) {
    if (out_pos == out.size()) out.resize(std::max<std::size_t>(1024, out.size() * 2));
    std::size_t avail_out = out.size() - out_pos;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + out_pos);
    if (!BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &avail_in, &next_in,
                                     &avail_out, &next_out, nullptr)) {
      throw std::runtime_error("brotli compression failed");
    }
    // avail_out is now the unused tail of the buffer, so this is the end of the output written so
    // far.
    out_pos = out.size() - avail_out;
  }
  out.resize(out_pos);
  return out;
}

Result<std::string> brotli_decompress(std::string_view brotli, std::size_t max_output) {
  constexpr std::string_view kFormat = "brotli";
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("out of memory");
  struct Destroy {
    BrotliDecoderState* s;
    ~Destroy() { BrotliDecoderDestroyInstance(s); }
  } destroy{state};

  BoundedOutput out(brotli.size(), max_output);
  std::size_t avail_in = brotli.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(brotli.data());
  for (;;) {
    if (!out.reserve_room()) return over_limit(kFormat, max_output);
    std::size_t avail_out = out.free_size();
    const std::size_t offered = avail_out;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.free_data());
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder lowers avail_out by what it wrote, hence the copy of the original room in
    // `offered`.
    out.advance(offered - avail_out);
    if (out.over_limit()) return over_limit(kFormat, max_output);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return trailing(kFormat);
        return out.take();
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      // All input was offered at once, so wanting more means the stream was cut short; empty input
      // ends here too.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return truncated(kFormat);
      default:
        return corrupt(kFormat, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)));
    }
  }
}

std::string lz4_frame_compress(std::string_view bytes, int level) {
  LZ4F_preferences_t prefs{};
  prefs.compressionLevel = level;
  // Lets the decoder notice damaged content, which LZ4 blocks alone may decode without complaint.
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.frameInfo.contentSize = bytes.size();
  // LZ4F_compressFrame works in one call and needs room for the worst case, so nothing has to grow
  // here.
  std::string out(LZ4F_compressFrameBound(bytes.size(), &prefs), '\0');
  const std::size_t written =
      LZ4F_compressFrame(out.data(), out.size(), bytes.data(), bytes.size(), &prefs);
  if (LZ4F_isError(written)) throw std::runtime_error(LZ4F_getErrorName(written));
  out.resize(written);
  return out;
}

Result<std::string> lz4_frame_decompress(std::string_view lz4, std::size_t max_output) {
  constexpr std::string_view kFormat = "LZ4 frame";
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
    return fail("out of memory");
  }
  struct Free {
    LZ4F_dctx* c;
    ~Free() { LZ4F_freeDecompressionContext(c); }
  } free_context{context};

  BoundedOutput out(lz4.size(), max_output);
  std::size_t in_pos = 0;
  for (;;) {
    if (!out.reserve_room()) return over_limit(kFormat, max_output);
    std::size_t dst_size = out.free_size();
    std::size_t src_size = lz4.size() - in_pos;
    // Both sizes go in as what is available and come back as what was used. The result is an error
    // code, 0 at the end of a frame, or otherwise a hint that more is to come.
    const std::size_t hint = LZ4F_decompress(context, out.free_data(), &dst_size,
                                             lz4.data() + in_pos, &src_size, nullptr);
    if (LZ4F_isError(hint)) return corrupt(kFormat, LZ4F_getErrorName(hint));
    if (src_size == 0 && dst_size == 0 && in_pos < lz4.size() && hint != 0) {
      return corrupt(kFormat, "no progress");  // never spin on input the decoder will not take
    }
    in_pos += src_size;
    out.advance(dst_size);
    if (out.over_limit()) return over_limit(kFormat, max_output);
    // Input used up with hint not 0 does not yet mean truncation: the decoder may still hold
    // output that did not fit. While a turn produces bytes the loop goes on, and only a turn
    // without any is judged truncated.
    if (in_pos == lz4.size()) {
      if (hint == 0) return out.take();              // the last frame ended with the input
      if (dst_size == 0) return truncated(kFormat);  // waits for input that will not come
    }
    // hint == 0 with input left: another frame follows.
  }
}

}  // namespace tavlo
