/* Absorption by the Leroux power law and the fluorescence value built on it. */
#include "xfluor.h"

#include "leroux_branch.h"
#include "tables.h"

#include <cmath>
#include <limits>

using xfluor_detail::choose_leroux_branch;
using xfluor_detail::leroux_branch;
using xfluor_detail::wavelength_keV_angstrom;

namespace {

constexpr double highest_energy = 40.0;
constexpr double negative_energy = 0.0001;

double clamp_energy(double E)
{
    if (E > highest_energy)
        E = highest_energy;
    if (E < 0)
        E = negative_energy;
    return E;
}

/* The edge that must lie below E for line v to be excited. */
double line_edge(int Z, int v)
{
    const double *edges = line_edges[Z - 1];
    if (v <= 4)
        return edges[0];   /* K */
    if (v == 7)
        return edges[3];   /* L3 */
    return edges[2];       /* L2 */
}

}  // namespace

extern "C" double leroux(int zp, double E)
{
    const int Z = zp - 1;
    if (Z < 1 || Z > XFLUOR_ELEMENTS)
        return std::numeric_limits<double>::quiet_NaN();
    const leroux_branch b = choose_leroux_branch(edge_energies, leroux_coefficients, Z, E);
    return std::pow(wavelength_keV_angstrom / E, b.n) * b.C;
}

extern "C" double absorb(double E, double Z)
{
    E = clamp_energy(E);
    if (Z < 1)
        Z = 1;
    if (Z > XFLUOR_ELEMENTS)
        Z = XFLUOR_ELEMENTS;
    if (std::isnan(Z))   /* no element: never convert NaN to an index */
        return std::numeric_limits<double>::quiet_NaN();
    const float f = ::floorf(static_cast<float>(Z));
    return leroux(static_cast<int>(f + 1), E);
}

extern "C" double xfluor(int Z, int v, double E)
{
    E = clamp_energy(E);
    if (Z <= 0)
        Z = 1;
    if (Z > XFLUOR_ELEMENTS)
        Z = XFLUOR_ELEMENTS;
    if (v <= 0)
        v = 1;
    if (v > 9)
        v = 9;

    /* Not excited at or below the edge; a NaN energy passes this test. */
    if (line_edge(Z, v) >= E)
        return 0.0;

    const double mu = absorb(E, Z);
    const double z = Z;
    const bool k_line = v <= 4;

    /* Fluorescence yield of the shell. */
    const double s = k_line ? 0.03426 : 0.01368;
    const double t = k_line ? 0.03795 : 0.11107;
    const double u = k_line ? -1.163e-6 : -2.177e-7;
    const double a = s * z - t + u * (z * z * z);
    const double a4 = ((a * a) * a) * a;
    const double omega = a4 / (1 + a4);

    /* Jump ratio of the exciting edge and the jump factor from it. */
    double r;
    if (k_line) {
        const double L = std::log(z);
        r = 6.1602 - 2.4814 * L + 0.53258 * (L * L) - 0.046467 * ((L * L) * L);
    } else if (v == 5) {
        r = 1.355;
    } else if (v == 6) {
        r = 1.325;
    } else if (v == 7) {
        r = 2.2743;
    } else {
        r = 1.41;
    }
    const double J = (r - 1) / r;

    return omega * J * line_fractions[Z - 1][v - 1] * mu;
}
