// Which of the zoom blur's loops draws a row: the best this CPU runs, or the
// one a test took. The loops themselves are in zoom_blur_loops.hpp's files.

#include "video/pipeline/zoom_blur_run.hpp"

#include <atomic>

#include <hwy/detect_compiler_arch.h>

#include "video/pipeline/zoom_blur_loops.hpp"

namespace quorel_render::video::pipeline {

bool runs_vector_unit(VectorUnit unit) {
#if HWY_ARCH_X86
    if (unit == VectorUnit::Avx512) {
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi");
    }
    if (unit == VectorUnit::Avx2) {
        return __builtin_cpu_supports("avx2");
    }
#endif
    return unit == VectorUnit::Lanes || unit == VectorUnit::Pixels;
}

namespace {

// The byte permutes' loop is left out: it has never run on a machine of
// ours, and a loop no test has compared with the pixel loop is not shipped.
// On a CPU with AVX-512 VBMI the tests take it, and it may join once they
// have passed there.
VectorUnit best_vector_unit() { return runs_vector_unit(VectorUnit::Avx2) ? VectorUnit::Avx2 : VectorUnit::Lanes; }

std::atomic<VectorUnit>& vector_unit() {
    static std::atomic<VectorUnit> unit{best_vector_unit()};
    return unit;
}

}  // namespace

VectorUnit take_vector_unit(VectorUnit unit) { return vector_unit().exchange(unit); }

void size_plan(const BlendRow& row, std::size_t count, ColumnPlan& plan) {
#if HWY_ARCH_X86
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        x86::size_plan_avx2(row, count, plan);
        return;
    }
#endif
    plan = {};
}

void plan_columns(const BlendRow& row, const float* powers, std::size_t first, std::size_t last, ColumnPlan& plan) {
#if HWY_ARCH_X86
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        x86::plan_columns_avx2(row, powers, first, last, plan);
        return;
    }
#endif
}

void blend_rows(const BlendRow& first, const BlendRow& second) {
#if HWY_ARCH_X86
    if (vector_unit().load(std::memory_order_relaxed) == VectorUnit::Avx2 && x86::pairs_with(first, second)) {
        x86::blend_row_pair_avx2(first, second);
        return;
    }
#endif
    blend_row(first);
    blend_row(second);
}

void blend_row(const BlendRow& row) {
    const VectorUnit unit = vector_unit().load(std::memory_order_relaxed);
    if (unit == VectorUnit::Pixels) {
        blend_pixels(row, row.region_x + row.from, row.region_x + row.to - 1);
        return;
    }
#if HWY_ARCH_X86
    if (unit == VectorUnit::Avx512) {
        x86::blend_row_avx512(row);
        return;
    }
    if (unit == VectorUnit::Avx2) {
        x86::blend_row_avx2(row);
        return;
    }
#endif
    blend_row_lanes(row);
}

}  // namespace quorel_render::video::pipeline
