// The encoder's multi-head self-attention over all its frames, on the attention's kernel set
// chosen now (Vector.h). The keys and values of every frame are stored first, by blocks of frames
// on any threads (`store`); then any block of query rows attends over all of them (`attend`), also
// on any threads. Both must run on the set the object was made on (std::logic_error otherwise).
//   avx512bf16       queries, keys and values rounded to bfloat16; per head and tile of query rows,
//                    the scores, softmax and weighted values of each block of 32 keys in one pass,
//                    sums in float
//   amx              the same blocks with the scores and weighted values on the matrix tiles, every
//                    factor (queries, keys, softmax weights, values) as two bfloat16 halves: three
//                    tile products per product, sums near float's precision
//   avx512           the same in float (attentionRows of Vector.h) over keys stored transposed
//   avx2, portable   per head and block of 64 query rows: scores over keys stored transposed, their
//                    softmax, then the weighted values summed by runs of 256 frames
// On every set a query row's output is the same bits whatever rows share its call to `attend`.
//   SelfAttention a(frames, width, heads); a.store(keys, values, ld, 0, frames);
//   a.attend(queries, ld, frames, out, width);
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ML/detail/LargeBuffer.h"
#include "platform/ML/detail/Vector.h"

namespace platform::ml::detail {

class SelfAttention {
 public:
  // For `frames` frames of `width` channels, `heads` heads of width / heads channels each.
  SelfAttention(std::size_t frames, std::size_t width, std::size_t heads);

  // The keys and values of frames [begin, end): frame begin + i's at keys[i · ld] and values[i · ld].
  void store(const float* keys, const float* values, std::size_t ld, std::size_t begin, std::size_t end);

  // For each of `rows` queries (query i at queries[i · ldq]), out[i · ldo + c]: each head's softmax
  // of the scaled products of its query with every frame's key, applied to the frames' values.
  void attend(const float* queries, std::size_t ldq, std::size_t rows, float* out, std::size_t ldo) const;

 private:
  InstructionSet set_;
  std::size_t frames_, heads_, headWidth_;
  std::size_t keyStride_;  // of the float keys: the frames rounded up to a whole tile of frames
  float scale_;
  // Float paths: keys transposed by head [heads × head width × keyStride_] (in tiles of frames
  // where unfused), values by head [heads × frames × head width].
  FloatBuffer keys_, values_;
  // bfloat16, zero where no frame is; left unwritten until stored, so that the threads that store
  // the frames touch their memory first, not the one that makes the object.
  std::vector<std::uint16_t, LargeAllocator<std::uint16_t>> keys16_, values16_;
};

}  // namespace platform::ml::detail
