#pragma once

// Shared figures for the benchmarks: each workload runs ours and the baseline side by side,
// alternating which goes first, and reports the median of the per-round ratios, so load from other
// programs on the machine hits both sides of a round alike.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <numeric>
#include <vector>

namespace vk::bench {

inline double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto const index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

inline double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

inline double mean(std::vector<double> const& values)
{
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// One ratio ours/baseline per round; the median is the figure, the spread shows how noisy it was.
class PairedRatio {
public:
    void add(double ours, double baseline)
    {
        m_ours.push_back(ours);
        m_baseline.push_back(baseline);
        m_ratios.push_back(ours / baseline);
    }
    [[nodiscard]] double ratio() const { return median(m_ratios); }
    [[nodiscard]] double ours() const { return median(m_ours); }
    [[nodiscard]] double baseline() const { return median(m_baseline); }
    [[nodiscard]] double ours_low() const { return percentile(m_ours, 0); }
    [[nodiscard]] double ours_high() const { return percentile(m_ours, 1); }
    [[nodiscard]] double low() const { return percentile(m_ratios, 0); }
    [[nodiscard]] double high() const { return percentile(m_ratios, 1); }
    [[nodiscard]] std::size_t rounds() const { return m_ratios.size(); }

    // "<label>: ours X | base Y | ratio R (min..max over N rounds)"
    void print(char const* label, char const* unit, double scale = 1) const
    {
        std::printf("  %-28s ours %10.2f %-5s | baseline %10.2f %-5s | ratio %.2f (%.2f..%.2f, %zu rounds)\n", label,
            ours() * scale, unit, baseline() * scale, unit, ratio(), low(), high(), rounds());
    }

private:
    std::vector<double> m_ours, m_baseline, m_ratios;
};

// Runs `ours` and `baseline` for `rounds` rounds, swapping which one goes first every round, and
// `paired` once both sides of a round are done.
template <typename Ours, typename Baseline, typename Paired>
void interleave(int rounds, Ours&& ours, Baseline&& baseline, Paired&& paired)
{
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            ours(round);
            baseline(round);
        } else {
            baseline(round);
            ours(round);
        }
        paired(round);
    }
}

} // namespace vk::bench
