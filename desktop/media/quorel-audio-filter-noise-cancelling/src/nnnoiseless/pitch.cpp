/*
 * Finds the pitch period of the newest window in three steps: halve the rate and flatten the
 * spectrum, search the lags coarsely and then finely, and check whether a fraction of the period
 * found fits as well. The steps share PitchState: downsampled feeds both later steps, and the
 * scratch arrays are reused between them. The last period and gain persist, so that the next frame
 * favours a continuous pitch.
 */
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/pitch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorel_audio_filter_noise_cancelling::nnnoiseless::pitch {

namespace {

// The current segment at 24 kHz starts here in `downsampled`; the lags before
// it reach back one longest period.
constexpr std::size_t kSegmentStart = PITCH_MAX_PERIOD / 2;
constexpr std::size_t kSegmentSize = WINDOW_SIZE / 2;
constexpr std::size_t kMinPeriod = PITCH_MIN_PERIOD / 2;
constexpr std::size_t kMaxPeriod = PITCH_MAX_PERIOD / 2;
// Lags count forward from the oldest sample, so lag 0 is the longest period. The coarse search
// works at a quarter of the input rate and stops just above three times PITCH_MIN_PERIOD; shorter
// periods are reached only by the division in remove_doubling.
constexpr std::size_t kCoarseLags = (PITCH_MAX_PERIOD - 3 * PITCH_MIN_PERIOD) / 4;  // 147
constexpr std::size_t kFineLags = (PITCH_MAX_PERIOD - 3 * PITCH_MIN_PERIOD) / 2;    // 294

// Parts of the doubling check's k-th candidate for k ≥ 3, by k.
constexpr std::array<std::size_t, 16> kSecondCheck = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

float inner_product(const float* x, const float* y, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sum += x[i] * y[i];
    }
    return sum;
}

// Offset of the true peak from the middle of three correlations.
int pseudo_interpolation(float a, float b, float c) {
    // For 0.2, 1.0, 0.9 the rise to c is 0.7 against a limit of 0.56, so the peak leans towards c.
    // Three equal values give 0.
    if ((c - a) > 0.7f * (b - a)) {
        return 1;
    }
    if ((a - c) > 0.7f * (b - c)) {
        return -1;
    }
    return 0;
}

}  // namespace

// y must hold at least x.size() + out.size() - 1 samples.
void pitch_cross_correlation(std::span<const float> x, std::span<const float> y, std::span<float> out) {
    const std::size_t n = x.size();
    std::size_t i = 0;
    // Four lags share each load of x.
    for (; i + 4 <= out.size(); i += 4) {
        float sum0 = 0.0f;
        float sum1 = 0.0f;
        float sum2 = 0.0f;
        float sum3 = 0.0f;
        for (std::size_t k = 0; k < n; ++k) {
            const float value = x[k];
            sum0 += value * y[i + k];
            sum1 += value * y[i + k + 1];
            sum2 += value * y[i + k + 2];
            sum3 += value * y[i + k + 3];
        }
        out[i] = sum0;
        out[i + 1] = sum1;
        out[i + 2] = sum2;
        out[i + 3] = sum3;
    }
    for (; i < out.size(); ++i) {
        out[i] = inner_product(x.data(), y.data() + i, n);
    }
}

// Ranks lags by squared correlation over the energy of y at that lag, and returns the best two. y
// must hold xc.size() + len samples, because the sliding sum reads one past the last window. With
// no positive correlation the result is {0, 1}.
std::pair<std::size_t, std::size_t> find_best_pitch(std::span<const float> xc, std::span<const float> y,
                                                    std::size_t len) {
    float syy = 1.0f;
    for (std::size_t j = 0; j < len; ++j) {
        syy += y[j] * y[j];
    }
    std::array<float, 2> best_num = {-1.0f, -1.0f};
    std::array<float, 2> best_den = {0.0f, 0.0f};
    std::pair<std::size_t, std::size_t> best = {0, 1};
    for (std::size_t i = 0; i < xc.size(); ++i) {
        // Squaring would hide the sign, so negative correlations are dropped first.
        if (xc[i] > 0.0f) {
            const float num = xc[i] * xc[i];
            // Strictly larger only, so that ties keep the earlier lag.
            if (num * best_den[1] > best_num[1] * syy) {
                // Fractions are compared by cross-multiplying. A leader with 9/9 stays ahead of
                // 16/20, since 16 * 9 = 144 is not above 9 * 20 = 180. The starting values -1 and
                // 0 let the first positive lag in.
                if (num * best_den[0] > best_num[0] * syy) {
                    best_num[1] = best_num[0];
                    best_den[1] = best_den[0];
                    best.second = best.first;
                    best_num[0] = num;
                    best_den[0] = syy;
                    best.first = i;
                } else {
                    best_num[1] = num;
                    best_den[1] = syy;
                    best.second = i;
                }
            }
        }
        syy += y[i + len] * y[i + len] - y[i] * y[i];
        // Rounding in the running sum could otherwise take the energy to zero or below.
        syy = std::max(1.0f, syy);
    }
    return best;
}

void pitch_downsample(PitchState& state, std::span<const float, PITCH_BUF_SIZE> p) {
    std::array<float, DOWNSAMPLED_SIZE>& x = state.downsampled;
    // The first sample has no left neighbour, so its 1/4 share is left out.
    x[0] = 0.5f * (0.5f * p[1] + p[0]);
    for (std::size_t i = 1; i < DOWNSAMPLED_SIZE; ++i) {
        x[i] = 0.5f * (0.5f * (p[2 * i - 1] + p[2 * i + 1]) + p[2 * i]);
    }

    std::array<float, 5> ac{};
    constexpr std::size_t kShared = DOWNSAMPLED_SIZE - 4;
    pitch_cross_correlation(std::span<const float>(x.data(), kShared), x, ac);
    for (std::size_t k = 0; k < ac.size(); ++k) {
        // The call above covers the products common to all five lags; this adds the last 4 - k of
        // them for lag k.
        for (std::size_t i = k + kShared; i < DOWNSAMPLED_SIZE; ++i) {
            ac[k] += x[i] * x[i - k];
        }
    }
    // Noise floor and lag windowing.
    ac[0] *= 1.0001f;
    for (std::size_t k = 1; k < ac.size(); ++k) {
        const float lag = 0.008f * static_cast<float>(k);
        ac[k] -= ac[k] * (lag * lag);
    }

    // Order-4 linear prediction (Levinson–Durbin).
    std::array<float, 4> lpc{};
    float error = ac[0];
    // An all-zero buffer would divide by zero below; its coefficients simply stay 0.
    if (ac[0] != 0.0f) {
        for (std::size_t i = 0; i < lpc.size(); ++i) {
            float sum = 0.0f;
            for (std::size_t j = 0; j < i; ++j) {
                sum += lpc[j] * ac[i - j];
            }
            const float r = -(ac[i + 1] + sum) / error;
            lpc[i] = r;
            // Updates the earlier coefficients in mirrored pairs, reading both before writing
            // either. With an odd i the middle one pairs with itself, and both writes store the
            // same value.
            for (std::size_t j = 0; j < (i + 1) / 2; ++j) {
                const float a = lpc[j];
                const float b = lpc[i - 1 - j];
                lpc[j] = a + r * b;
                lpc[i - 1 - j] = b + r * a;
            }
            error -= r * r * error;
            // Once the residual is under a thousandth of the energy, the remaining coefficients
            // stay 0 and the division by a tiny error is avoided.
            if (error < 0.001f * ac[0]) {
                break;
            }
        }
    }
    // Bandwidth expansion, then a zero at 0.8.
    lpc[0] *= 0.9f;
    lpc[1] *= 0.81f;
    lpc[2] *= 0.729f;
    lpc[3] *= 0.6561f;
    const float c0 = lpc[0] + 0.8f;
    const float c1 = lpc[1] + 0.8f * lpc[0];
    const float c2 = lpc[2] + 0.8f * lpc[1];
    const float c3 = lpc[3] + 0.8f * lpc[2];
    const float c4 = 0.8f * lpc[3];

    std::array<float, 5> memory{};
    for (float& sample : x) {
        // memory holds unfiltered samples, which is why it takes sample before the filtered value
        // replaces it in place. It starts from zero because the whole buffer is rebuilt on each
        // call.
        const float y = sample + c0 * memory[0] + c1 * memory[1] + c2 * memory[2] + c3 * memory[3] + c4 * memory[4];
        memory = {sample, memory[0], memory[1], memory[2], memory[3]};
        sample = y;
    }
}

// Returns a lag in input-rate samples, counted from the longest period; remove_doubling turns it
// into a period.
std::size_t pitch_search(PitchState& state) {
    const float* x = state.downsampled.data() + kSegmentStart;
    const std::span<const float> y = state.downsampled;
    for (std::size_t j = 0; j < state.x_scratch.size(); ++j) {
        state.x_scratch[j] = x[2 * j];
    }
    constexpr std::size_t kCoarseSignal = kCoarseLags + kSegmentSize / 2;  // 387
    for (std::size_t j = 0; j < kCoarseSignal; ++j) {
        state.y_scratch[j] = y[2 * j];
    }

    const std::span<float> coarse(state.xcorr.data(), kCoarseLags);
    pitch_cross_correlation(state.x_scratch, state.y_scratch, coarse);
    // The winners are copied out here, before the fine search overwrites xcorr.
    const auto [first, second] = find_best_pitch(coarse, state.y_scratch, kSegmentSize / 2);

    // Only lags near the two coarse winners, doubled, are worth the full rate.
    const auto near = [](std::size_t lag, std::size_t winner) {
        // A coarse winner of 50 admits the fine lags 98 to 102.
        return std::abs(static_cast<long>(lag) - 2 * static_cast<long>(winner)) <= 2;
    };
    for (std::size_t i = 0; i < kFineLags; ++i) {
        // Clears the coarse result; find_best_pitch passes over a zero.
        state.xcorr[i] = 0.0f;
        if (near(i, first) || near(i, second)) {
            state.xcorr[i] = std::max(-1.0f, inner_product(x, y.data() + i, kSegmentSize));
        }
    }
    const std::span<const float> fine(state.xcorr.data(), kFineLags);
    const std::size_t best = find_best_pitch(fine, y, kSegmentSize).first;

    int offset = 0;
    // At either end of the range one neighbour is missing, so no offset is sought.
    if (best > 0 && best + 1 < kFineLags) {
        offset = pseudo_interpolation(fine[best - 1], fine[best], fine[best + 1]);
    }
    return static_cast<std::size_t>(static_cast<long>(2 * best) - offset);
}

std::size_t remove_doubling(PitchState& state, std::size_t lag) {
    constexpr std::size_t n = kSegmentSize;
    // x[-i] reaches back before the segment.
    const float* x = state.downsampled.data() + kSegmentStart;
    const auto correlation = [&](std::size_t period) { return inner_product(x, x - period, n); };

    // Capped one short of the longest period so that the final look at period + 1 stays inside
    // downsampled.
    const std::size_t t0 = std::min((PITCH_MAX_PERIOD - lag) / 2, kMaxPeriod - 1);
    const std::size_t previous = state.last_period / 2;
    const float xx = inner_product(x, x, n);
    const float xy = correlation(t0);

    // Energy of the segment one lag back, by lag.
    std::span<float> energy(state.y_scratch.data(), kMaxPeriod + 1);
    float running = xx;
    energy[0] = xx;
    for (std::size_t i = 1; i <= kMaxPeriod; ++i) {
        // Moving the window back one sample adds x[-i] and drops x[n - i], which saves a full sum
        // for each lag. The table overwrites the search's y_scratch.
        const float entering = *(x - i);
        const float leaving = x[n - i];
        running = running + entering * entering - leaving * leaving;
        energy[i] = std::max(0.0f, running);
    }

    std::size_t period = t0;
    float best_xy = xy;
    float best_yy = energy[t0];
    const float g0 = xy / std::sqrt(1.0f + xx * best_yy);
    float gain = g0;
    for (std::size_t k = 2; k <= 15; ++k) {
        // t0 / k rounded to nearest: 200 / 3 gives 67. It shrinks as k grows, so the first one
        // under the minimum ends the loop.
        const std::size_t t1 = (2 * t0 + k) / (2 * k);
        if (t1 < kMinPeriod) {
            break;
        }
        std::size_t t1b = 0;
        // The second lag for a half period is one and a half times t0, or t0 itself when that
        // reaches too far back.
        if (k == 2) {
            t1b = t0 + t1 <= kMaxPeriod ? t0 + t1 : t0;
        } else {
            // For t0 = 200 and k = 3 this is two thirds of t0, 133. A true shorter period should
            // correlate at both lags.
            t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
        }
        const float xy1 = (correlation(t1) + correlation(t1b)) * 0.5f;
        const float yy1 = (energy[t1] + energy[t1b]) * 0.5f;
        const float g1 = xy1 / std::sqrt(1.0f + xx * yy1);

        const std::size_t distance =
            static_cast<std::size_t>(std::abs(static_cast<long>(t1) - static_cast<long>(previous)));
        float continuity = 0.0f;
        // A candidate near the previous frame's period gets a lower threshold, by up to that
        // frame's gain.
        if (distance <= 1) {
            continuity = state.last_gain;
        } else if (distance == 2 && 5 * k * k < t0) {
            continuity = 0.5f * state.last_gain;
        }
        // Periods under 90 must do better: with g0 = 0.8 and no continuity the threshold is 0.68,
        // against 0.56 for longer ones.
        const float threshold =
            t1 < 90 ? std::max(0.4f, 0.85f * g0 - continuity) : std::max(0.3f, 0.7f * g0 - continuity);
        // The loop goes on after a hit, and the threshold depends on g0, not on the best gain so
        // far, so the shortest period that passes wins.
        if (g1 > threshold) {
            best_xy = xy1;
            best_yy = yy1;
            period = t1;
            gain = g1;
        }
    }

    best_xy = std::max(0.0f, best_xy);
    const float pitch_gain = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);
    const int offset =
        pseudo_interpolation(correlation(period - 1), correlation(period), correlation(period + 1));
    state.last_gain = std::fmin(pitch_gain, gain);
    // Back to the input rate: period 100 with offset 1 gives 201. PITCH_MIN_PERIOD is the lower
    // bound, and the stored value is the one returned.
    state.last_period =
        static_cast<std::size_t>(std::max(2 * static_cast<long>(period) + offset, static_cast<long>(PITCH_MIN_PERIOD)));
    return state.last_period;
}

std::size_t find_pitch_period(PitchState& state, std::span<const float, PITCH_BUF_SIZE> pitch_buf) {
    pitch_downsample(state, pitch_buf);
    return remove_doubling(state, pitch_search(state));
}

}  // namespace quorel_audio_filter_noise_cancelling::nnnoiseless::pitch
