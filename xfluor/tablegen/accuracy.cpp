/* Accuracy report: absorb against xraylib's total attenuation (CS_Total,
 * cm^2/g) for elements 1 to 94 at 1 to 40 keV in steps of 0.1 keV. Prints,
 * per shell branch of the power law, the number of points and the median and
 * 90th percentile of the relative error |absorb - CS_Total| / CS_Total, and
 * the same against the photoabsorption alone (CS_Photo, which the power law
 * was fitted to), as a Markdown table. Exits non-zero only when xraylib gives
 * no value. */
#include "xfluor/leroux_branch.h"
#include "xfluor/tables.h"
#include "xfluor/xfluor.h"

#include <xraylib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

/* Branch names in report order; index 0 is the near-edge K branch. */
const char *const branch_names[] = {
    "K, near the edge", "K", "L1", "L2", "L3", "M1", "M2, M3", "M2, M3", "M4", "M5", "N1",
    "below N1",
};

int report_row(const xfluor_detail::leroux_branch &b)
{
    if (b.C_row >= 0)
        return 0;
    return b.c + 1;
}

double quantile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const double at = p * double(v.size() - 1);
    const size_t lo = size_t(std::floor(at));
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (at - double(lo)) * (v[hi] - v[lo]);
}

struct errors {
    std::vector<double> total;
    std::vector<double> photo;
    void add(const errors &o)
    {
        total.insert(total.end(), o.total.begin(), o.total.end());
        photo.insert(photo.end(), o.photo.begin(), o.photo.end());
    }
};

void print_row(const char *name, const errors &e)
{
    if (e.total.empty())
        return;
    std::printf("| %s | %zu | %.1f %% | %.1f %% | %.1f %% | %.1f %% |\n", name, e.total.size(),
                100 * quantile(e.total, 0.5), 100 * quantile(e.total, 0.9),
                100 * quantile(e.photo, 0.5), 100 * quantile(e.photo, 0.9));
}

}  // namespace

int main()
{
    XRayInit();
    constexpr int rows = sizeof branch_names / sizeof branch_names[0];
    errors per_branch[rows];
    errors all;
    for (int Z = 1; Z <= XFLUOR_ELEMENTS; ++Z) {
        for (int k = 10; k <= 400; ++k) {
            const double E = k / 10.0;
            const double total = CS_Total(Z, E, nullptr);
            const double photo = CS_Photo(Z, E, nullptr);
            if (!(total > 0) || !(photo > 0)) {
                std::fprintf(stderr, "xraylib has no cross section for Z = %d at %g keV\n", Z, E);
                return 1;
            }
            const double mu = absorb(E, Z);
            const auto b = xfluor_detail::choose_leroux_branch(edge_energies, leroux_coefficients, Z, E);
            errors &e = per_branch[report_row(b)];
            e.total.push_back(std::fabs(mu - total) / total);
            e.photo.push_back(std::fabs(mu - photo) / photo);
            all.total.push_back(e.total.back());
            all.photo.push_back(e.photo.back());
        }
    }

    std::printf("| branch | points | median, total | 90th percentile, total "
                "| median, photo | 90th percentile, photo |\n"
                "|---|---|---|---|---|---|\n");
    for (int r = 0; r < rows; ++r) {
        if (r == 7)
            continue;   /* M3 is reported with M2 */
        errors e = per_branch[r];
        if (r == 6)
            e.add(per_branch[7]);
        print_row(branch_names[r], e);
    }
    print_row("all", all);
    return 0;
}
