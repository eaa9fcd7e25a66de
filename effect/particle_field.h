// The particle field: one launch record per buffer pixel, built whenever the geometry or a
// setting that shapes it changes, and read by the composition on every frame.
//
// The engine keeps no state of its own: a field object, the draw tables and the generator
// state are the caller's, so fields on different threads never meet. A host fills one
// DrawTables once and hands it, read only, to every build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect/field_settings.h"

struct ParticleCell {
    double release_time; // frames from the first frame of the selection
    double vel_x;        // pixels per frame, towards higher columns
    double vel_y;        // pixels per frame, towards higher rows
};
static_assert(sizeof(ParticleCell) == 24);

// What the current field's release times were formed from.
struct ReleaseShape {
    std::int32_t width = 0;
    std::int64_t trigger_x = 0;
    std::int64_t trigger_y = 0;
    double spread_speed = 0.0;
};

// Values a 15-bit draw can take: 0 to 32767.
inline constexpr int kDrawValues = 32768;

struct Direction {
    double cos_angle;
    double sin_angle;
};

// What depends only on a draw value k, for every k: immutable once filled.
struct DrawTables {
    double draw_fraction[kDrawValues];            // k / 32767.0
    alignas(16) Direction direction[kDrawValues]; // cos, sin of (atan(1) × 4 × 2) × (k / 32767.0)
};

// Fills every entry of `tables`. Writes nothing else.
void FillDrawTables(DrawTables& tables);

// Which row kernels build and compose a field: chosen when the field object is set up and kept
// with it, so that one choice holds for its builds and its frames.
enum class RowKernels : std::uint8_t {
    Fastest = 0, // as Avx2, with the composition's decide pass eight pixels at a time with
                 // AVX-512 where the processor runs it (effect/x86/rows_avx512.h)
    Plain = 1,   // one pixel at a time, the formulas as written: for debugging and comparison
    Sse2 = 2,    // two pixels at a time with SSE2 where the compiler targets it (every x86 build
                 // of the plug-in does; SSE2 is the 32-bit target's baseline), else Plain
    Avx2 = 3,    // four pixels at a time with AVX2 where the build has those rows (64-bit x86
                 // outside Windows) and the processor runs them (effect/x86/rows_avx2.h), else
                 // as Sse2
};

// The instruction set that `choice` runs on this processor: "AVX-512" (the composition's
// decide pass; the build's rows are then the AVX2 ones), "AVX2", "SSE2" or "plain".
const char* RowKernelsInstructionSet(RowKernels choice);

// The choice a field object starts with: Plain in a build configured with
// -DQV_PLAIN_ROW_KERNELS=ON (every host then runs the plain rows), else Fastest.
#if defined(QV_PLAIN_ROW_KERNELS)
inline constexpr RowKernels kDefaultRowKernels = RowKernels::Plain;
#else
inline constexpr RowKernels kDefaultRowKernels = RowKernels::Fastest;
#endif

// A build that writes at least this many bytes of cells writes them with streaming stores
// (SSE2 and AVX2 rows): a field that large, with the two frames the next composition reads
// and writes beside it, does not stay in the caches, and streaming stores do not read the
// lines they fill first. A smaller field is written through the cache, where the first frame
// finds it. Timed together with the first frame, the build with the AVX2 rows is faster
// through the cache at 640×360 (5.5 MB of cells) and streamed at 1280×720 (22 MB), hence
// 16 MiB. The 32-bit plug-in keeps 32 MiB: its SSE2 rows timed the same way gained too little
// at 1280×720 to tell from the noise.
// The fuzzers' build sets a much lower threshold (QV_STREAMING_BUILD_BYTES) so that their small
// fields take the streaming rows as well.
#if defined(QV_STREAMING_BUILD_BYTES)
inline constexpr std::uint64_t kStreamingBuildBytes = QV_STREAMING_BUILD_BYTES;
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::uint64_t kStreamingBuildBytes = std::uint64_t{32} << 20;
#else
inline constexpr std::uint64_t kStreamingBuildBytes = std::uint64_t{16} << 20;
#endif

// One particle field and everything that describes it. The functions below take it, so that
// its block, its size and the values worked out at its build can never disagree. The field
// holds everything it needs in one heap block, its speed table included, so the object itself
// is small and may live anywhere (on the stack, in a host's instance, in static storage). It
// starts without a block, all its bytes zero unless the build is configured for plain rows (so
// a static one costs no file space and no start-up code); FreeParticleField releases what it
// holds. The values after `bytes` are those of the last build and are read only while there is
// a block.
struct ParticleField {
    ParticleCell* cells = nullptr; // `height` rows of `stride` cells, or null
    std::size_t bytes = 0;         // size of the cells at `cells` (the block holds the speed table too)
    std::int32_t height = 0;       // rows with written cells (the shape's height, 0 if negative)
    std::ptrdiff_t stride = 0;     // cells per row (the shape's stride): cell (x, y) is y × stride + x
    // The least release_time of the written cells, NaN cells left out; +infinity when there
    // is none.
    double min_release = 0.0;
    ReleaseShape shape;
    // The largest |speed| of the speed table, +infinity if one is NaN; every |vel_x| and
    // |vel_y| is at most this, since |cos| and |sin| are at most 1.
    double max_speed = 0.0;
    // The row kernels of this field's builds and frames; the only member a build never
    // changes. Set it before the first build (tests compare the two on one field object).
    RowKernels kernels = kDefaultRowKernels;
    // lower + (k / 32767.0) × span of the last build, by draw value k: kDrawValues entries
    // (256 KiB) at the start of the block, before the cells; null without a block.
    double* speed_for_draw = nullptr;
};

// Makes a field of stride × height cells current in `field` (its block is kept when the size
// is the same, else it is released and a new one allocated) and fills columns 0 to width − 1
// of every row, two draws per cell from `random_state`, which it advances. A size that
// overflows or cannot be allocated leaves `field` without a block (no cell written, no draw
// made); so does geometry no host sends (a width beyond the stride, a negative stride). A
// negative width or height is a frame without pixels.
void BuildParticleField(ParticleField& field, const DrawTables& tables, const FieldShape& shape,
                        std::uint32_t& random_state);

// A build in two steps, for hosts that fill the rows on several threads (effect/parallel.h):
// PrepareParticleField makes the block current as BuildParticleField does and fills the speed
// table, the shape and the largest speed, writing no cell and drawing nothing; false when the
// field is left without a block. FillParticleRows then writes rows y_begin .. y_end − 1 (within
// the prepared height), two draws per cell from `random_state` (the state a build has at row
// y_begin's first cell), and returns the least release time written, NaN left out (+infinity
// for none). Rows may be filled in any order and at once on several threads; the caller sets
// min_release from the results. BuildParticleField is exactly Prepare, then every row in order.
bool PrepareParticleField(ParticleField& field, const DrawTables& tables, const FieldShape& shape);
double FillParticleRows(const ParticleField& field, const DrawTables& tables, std::int32_t y_begin,
                        std::int32_t y_end, std::uint32_t& random_state);

// Releases the block of `field`, if any.
void FreeParticleField(ParticleField& field);

// The cells of `field`, or null.
const ParticleCell* CurrentParticleField(const ParticleField& field);

// The least release_time of the field's written cells, NaN cells left out; +infinity when
// there is none. A frame whose offset is not above it releases no pixel.
double ParticleFieldMinReleaseTime(const ParticleField& field);

// The columns of row y whose cells are released at frame time t0 (t0 − release_time > 0),
// worked out from the settings the field was built from, for 0 ≤ x < width:
// released(x) == ((begin <= x && x < end) != outside). Release times grow (or, for a negative
// spread speed, fall) with the distance from the trigger, so the released columns are one run
// around the trigger column or its complement.
struct ReleasedSpan {
    std::int32_t begin;
    std::int32_t end;
    bool outside;
};
ReleasedSpan ReleasedColumns(const ParticleField& field, std::int32_t y, double t0);

// The release time the field holds for column x, row y (0 ≤ x < width).
double CellReleaseTime(const ParticleField& field, std::int32_t x, std::int32_t y);

// An upper bound of |vel_x| and |vel_y| over the field's cells (+infinity when the speeds are
// not numbers).
double ParticleFieldMaxSpeed(const ParticleField& field);

// Columns begin .. end − 1 (0 ≤ begin ≤ end) of row y, written as a build of `field` writes them:
// its row kernels, the release times of its shape and the speed table of its last build, with
// streaming stores or not. `row_cells` is the address of the row's column 0; nothing outside
// the columns is touched. Returns the least release time written (NaN left out), or `least` if
// smaller, and advances `random_state` by two draws per column. A build calls the same kernels
// for whole rows; this is for tests that reach columns near the end of the int range without a
// field that large.
double FillParticleColumns(const ParticleField& field, const DrawTables& tables, ParticleCell* row_cells,
                           std::int32_t y, std::int32_t begin, std::int32_t end, bool stream,
                           std::uint32_t& random_state, double least);
