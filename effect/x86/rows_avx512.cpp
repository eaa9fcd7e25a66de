// The AVX-512 decide kernel: eight pixels of a frame per step, each lane's arithmetic exactly
// that of the plain rows (effect/compose_rows.h, DecidePlain): the same IEEE double operations
// in the same order per pixel, and no multiply and add fused into one rounding (the engine is
// built with -ffp-contract=off, and no fused intrinsic is used). Only the function marked
// QV_AVX512_TARGET uses AVX-512; the rest of this file, the processor test included, is
// baseline code.
#include "effect/x86/rows_avx512.h"

#if QV_AVX2_ROWS

// GCC 12's AVX-512 headers start some intrinsics (_mm512_cvttpd_epi32, _mm512_inserti64x4) from
// a deliberately undefined register, which its flow analysis reports as maybe uninitialized
// where they are inlined; the warning names the header's lines, so it is silenced for them here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>

#include "effect/x86/cpu_features.h"

#define QV_AVX512_TARGET __attribute__((target("avx512f,avx512dq,avx512vl")))

namespace x86 {

using compose_rows::Flight;
using compose_rows::kDecideChunk;
using compose_rows::Landing;

namespace {

bool DetectAvx512()
{
    // XCR0: the XMM (bit 1), YMM (bit 2), opmask (bit 5) and upper ZMM (bits 6 and 7) registers.
    constexpr unsigned int kStates = 0xe6u;
    constexpr unsigned int kF = 1u << 16;
    constexpr unsigned int kDq = 1u << 17;
    constexpr unsigned int kVl = 1u << 31;
    return ProcessorOffers(0u, kStates, kF | kDq | kVl);
}

bool Avx512Wanted()
{
    const char* const no_avx512 = std::getenv("QUORVEL_NO_AVX512");
    return no_avx512 == nullptr || no_avx512[0] == '\0';
}

// How far ahead the kernel fetches cells: 2 KiB, about 85 cells, as the SSE2 and AVX2 kernels.
constexpr std::uintptr_t kCellPrefetchBytes = 2048;

// Eight cells (24 doubles in three registers a, b, d) taken apart into their release times and
// velocities, cell k in lane k: two two-source permutations each.
struct Cells8 {
    __m512d release_time;
    __m512d vel_x;
    __m512d vel_y;
};

QV_AVX512_TARGET inline Cells8 Apart(__m512d a, __m512d b, __m512d d)
{
    // Words 0 .. 15 are a and b, then 16 .. 23 are d; a first permutation takes a field's words
    // from a and b, a second the last two or three from d (indices 8 .. 15 there).
    const __m512i release_ab = _mm512_set_epi64(0, 0, 15, 12, 9, 6, 3, 0);
    const __m512i release_d = _mm512_set_epi64(13, 10, 5, 4, 3, 2, 1, 0);
    const __m512i vel_x_ab = _mm512_set_epi64(0, 0, 0, 13, 10, 7, 4, 1);
    const __m512i vel_x_d = _mm512_set_epi64(14, 11, 8, 4, 3, 2, 1, 0);
    const __m512i vel_y_ab = _mm512_set_epi64(0, 0, 0, 14, 11, 8, 5, 2);
    const __m512i vel_y_d = _mm512_set_epi64(15, 12, 9, 4, 3, 2, 1, 0);
    return Cells8{_mm512_permutex2var_pd(_mm512_permutex2var_pd(a, release_ab, b), release_d, d),
                  _mm512_permutex2var_pd(_mm512_permutex2var_pd(a, vel_x_ab, b), vel_x_d, d),
                  _mm512_permutex2var_pd(_mm512_permutex2var_pd(a, vel_y_ab, b), vel_y_d, d)};
}

// The decide pass over columns x_begin .. x_end − 1 of row y, eight at a time: for every group
// of eight (fewer at the end), in column order, emit(lands, source_x, tx, ty) with the mask of
// the lanes whose pixel lands in the frame (none, often), the lanes' columns and their targets
// (lane k is column x + k).
template <typename Emit>
QV_AVX512_TARGET inline void DecideGroups(const Flight& f, int y, int x_begin, int x_end, Emit&& emit)
{
    const double* const cells = &f.field[static_cast<std::ptrdiff_t>(y) * f.field_stride].release_time;
    const __m512d half = _mm512_set1_pd(0.5);
    const __m512d eight = _mm512_set1_pd(8.0);
    const __m512d t0 = _mm512_set1_pd(f.t0);
    const __m512d accel_x = _mm512_set1_pd(f.accel_x);
    const __m512d accel_y = _mm512_set1_pd(f.accel_y);
    const __m256i width_int = _mm256_set1_epi32(f.width);
    const __m256i height_int = _mm256_set1_epi32(f.height);
    const __m512d row = _mm512_set1_pd(static_cast<double>(y));
    // Columns x .. x + 7, as doubles (exact: every column is an int) and as ints.
    __m512d column =
        _mm512_add_pd(_mm512_set1_pd(static_cast<double>(x_begin)), _mm512_set_pd(7, 6, 5, 4, 3, 2, 1, 0));
    __m256i column_int =
        _mm256_add_epi32(_mm256_set1_epi32(x_begin), _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    const __m256i eight_int = _mm256_set1_epi32(8);
    // Counted from x_begin, so that no column past x_end is ever formed (x_end may be the
    // largest int).
    const int columns_in_chunk = x_end - x_begin;
    for (int done = 0; done < columns_in_chunk; done += 8) {
        const int x = x_begin + done;
        const double* const c = cells + 3 * static_cast<std::ptrdiff_t>(x);
        __m512d a;
        __m512d b;
        __m512d d;
        __mmask8 columns = 0xff;
        if (x_end - x >= 8) {
            // Eight cells span 192 bytes: three fetches, well ahead (addresses, not pointers:
            // near the end of the field they lie past the block).
            const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(c) + kCellPrefetchBytes;
            _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 128), _MM_HINT_T0);
            a = _mm512_loadu_pd(c);
            b = _mm512_loadu_pd(c + 8);
            d = _mm512_loadu_pd(c + 16);
        } else {
            // The last columns of a run that is not a whole number of eights: only their
            // cells' words are read (masked loads touch no word outside their mask).
            const int n = x_end - x;
            const int words = 3 * n;
            columns = static_cast<__mmask8>((1u << n) - 1u);
            const auto mask = [](int count) {
                return static_cast<__mmask8>(count >= 8 ? 0xffu : count <= 0 ? 0u : (1u << count) - 1u);
            };
            a = _mm512_maskz_loadu_pd(mask(words), c);
            b = _mm512_maskz_loadu_pd(mask(words - 8), c + 8);
            d = _mm512_maskz_loadu_pd(mask(words - 16), c + 16);
        }
        const Cells8 cell = Apart(a, b, d);
        const __m512d t = _mm512_sub_pd(t0, cell.release_time);
        const __m512d px =
            _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(accel_x, t), t),
                                                      _mm512_mul_pd(t, cell.vel_x)),
                                        column),
                          half);
        const __m512d py =
            _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(accel_y, t), t),
                                                      _mm512_mul_pd(t, cell.vel_y)),
                                        row),
                          half);
        column = _mm512_add_pd(column, eight);
        const __m256i source_x = column_int;
        column_int = _mm256_add_epi32(column_int, eight_int);
        // The plain pass's test on the floors themselves: converted rounding down, X = floor(px)
        // and Y = floor(py) exactly where they fit an int, and 0x80000000 where they do not or
        // are NaN; then 0 ≤ X < width and 0 ≤ Y < height are one unsigned comparison each
        // (a negative X, the 0x80000000 included, is above every width as unsigned). A lane
        // passes exactly when the plain test passes, and its X and Y are the plain pass's
        // truncations (the floor, for a position ≥ 0).
        const __m256i tx = _mm512_cvt_roundpd_epi32(px, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m256i ty = _mm512_cvt_roundpd_epi32(py, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        __mmask8 lands = _mm256_mask_cmplt_epu32_mask(columns, tx, width_int);
        lands = _mm256_mask_cmplt_epu32_mask(lands, ty, height_int);
        emit(lands, source_x, tx, ty);
    }
}

QV_AVX512_TARGET int Decide(const Flight& f, int y, int x_begin, int x_end, Landing* out)
{
    // Where the words of the compressed landings go: x, tx, ty of each landing in turn, from
    // the columns (words 0 .. 7) and tx (8 .. 15) of one register and ty (16 .. 23) of another.
    const __m512i first_words = _mm512_set_epi32(5, 20, 12, 4, 19, 11, 3, 18, 10, 2, 17, 9, 1, 16, 8, 0);
    const __m512i last_words = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 23, 15, 7, 22, 14, 6, 21, 13);
    int landed = 0;
    DecideGroups(
        f, y, x_begin, x_end, [&](__mmask8 lands, __m256i source_x, __m256i tx, __m256i ty) QV_AVX512_TARGET {
            if (lands == 0) return;
            // The landing lanes, in column order, as whole Landing records: 24 words, of which
            // those past the landings are left over (they lie within the chunk's kDecideChunk
            // entries, since landed is at most x − x_begin and x − x_begin + 8 ≤ kDecideChunk).
            const __m512i x_tx =
                _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_maskz_compress_epi32(lands, source_x)),
                                   _mm256_maskz_compress_epi32(lands, tx), 1);
            const __m512i ty_words = _mm512_castsi256_si512(_mm256_maskz_compress_epi32(lands, ty));
            auto* const words = reinterpret_cast<std::int32_t*>(out + landed);
            _mm512_storeu_si512(words, _mm512_permutex2var_epi32(x_tx, first_words, ty_words));
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(words + 16),
                _mm512_castsi512_si256(_mm512_permutex2var_epi32(x_tx, last_words, ty_words)));
            landed += __builtin_popcount(lands);
        });
    return landed;
}

// The landings of columns x_begin .. x_end − 1 of row y as Decide finds them, as the frame's
// element indices ty × stride + tx (64-bit lanes) and the columns, each compressed and stored
// whole for every group, landings or none: no branch on what a group holds, whose outcome
// the processor cannot foresee where landing and leaving pixels mix.
QV_AVX512_TARGET int DecideTargets(const Flight& f, int y, int x_begin, int x_end, std::ptrdiff_t stride,
                                   std::int64_t* targets, std::int32_t* columns)
{
    const __m512i stride_lanes = _mm512_set1_epi64(static_cast<long long>(stride));
    int landed = 0;
    DecideGroups(
        f, y, x_begin, x_end, [&](__mmask8 lands, __m256i source_x, __m256i tx, __m256i ty) QV_AVX512_TARGET {
            const __m512i target = _mm512_add_epi64(
                _mm512_mullo_epi64(_mm512_cvtepi32_epi64(ty), stride_lanes), _mm512_cvtepi32_epi64(tx));
            _mm512_storeu_si512(targets + landed, _mm512_maskz_compress_epi64(lands, target));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(columns + landed),
                                _mm256_maskz_compress_epi32(lands, source_x));
            landed += __builtin_popcount(lands);
        });
    return landed;
}

} // namespace

bool Avx512Usable()
{
    static const bool usable = Avx2Usable() && DetectAvx512() && Avx512Wanted();
    return usable;
}

int DecideAvx512(const Flight& f, int y, int x_begin, int x_end, Landing* out)
{
    static_assert(kDecideChunk % 8 == 0 && sizeof(Landing) == 12);
    return Decide(f, y, x_begin, x_end, out);
}

int DecideTargetsAvx512(const Flight& f, int y, int x_begin, int x_end, std::ptrdiff_t stride,
                        std::int64_t* targets, std::int32_t* columns)
{
    static_assert(kTargetColumns % 8 == 0);
    return DecideTargets(f, y, x_begin, x_end, stride, targets, columns);
}

} // namespace x86

#endif
