/* The branch rule of the Leroux power law: which edge column an energy falls
 * above, and the coefficient and exponent that branch uses. The computation
 * applies it to the committed tables; the table generator applies it to the
 * tables it is fitting, so both see exactly the same branches. C++ only. */
#ifndef XFLUOR_LEROUX_BRANCH_H
#define XFLUOR_LEROUX_BRANCH_H

namespace xfluor_detail {

/* 12.3981 / E is the wavelength in angstrom for E in keV. */
constexpr double wavelength_keV_angstrom = 12.3981;

/* Exponent and coefficient of the near-edge K branch. */
constexpr double near_edge_exponent = 2.7345;

/* Column 10 of the edge scan: E lies at or below the N1 edge. */
constexpr int below_n1 = 10;

struct leroux_branch {
    int c;        /* edge column, after the step back over an absent edge */
    double C;     /* coefficient */
    double n;     /* exponent */
    int n_row;    /* row of coefficient column 1 that n was read from, or -1 */
    int C_row;    /* row of coefficient column 2 that C was read from, or -1 */
};

constexpr bool in_range(int Z, int lo, int hi) { return Z >= lo && Z <= hi; }

/* The branch of element Z (1..94) at energy E, from an edge table shaped like
 * edge_energies and a coefficient table shaped like leroux_coefficients. */
inline leroux_branch choose_leroux_branch(const double (*edges)[19], const double (*coef)[3],
                                          int Z, double E)
{
    const int row = Z - 1;
    const double *edge = edges[row];

    /* The first column whose edge lies below E; 10 when none of 0..9 does. */
    int c = 0;
    while (c < below_n1 && !(E > edge[c]))
        ++c;
    /* An absent edge (0) was chosen only because 0 < E: use the one before. */
    if (edge[c] == 0.0 && c > 0)
        --c;

    leroux_branch b{c, coef[row][0] * edge[c], 0.0, -1, -1};
    switch (c) {
    case 0:
        if (in_range(Z, 6, 33) && coef[Z - 1][2] > E) {
            b.n = near_edge_exponent;
            b.C_row = Z + 32;
            b.C = coef[b.C_row][2];
        } else if (in_range(Z, 1, 20)) {
            b.n_row = Z - 1;
            b.n = coef[b.n_row][1];
        } else if (in_range(Z, 21, 57)) {
            b.n = 2.85;
        } else if (in_range(Z, 58, 94)) {
            b.n = 2.7441;
        }
        break;
    case 1:
        if (in_range(Z, 11, 18)) {
            b.n_row = Z + 9;
            b.n = coef[b.n_row][1];
        } else if (in_range(Z, 19, 45)) {
            b.n = 2.73;
        } else if (in_range(Z, 46, 54)) {
            b.n_row = Z - 18;
            b.n = coef[b.n_row][1];
        } else if (in_range(Z, 55, 94)) {
            b.n = 2.65;
        }
        break;
    case 2:
        b.n = 2.61439;
        break;
    case 3:
        b.n = 2.3554;
        break;
    case 4:
        if (in_range(Z, 30, 60))
            b.n = 2.6;
        else if (in_range(Z, 61, 94))
            b.n = 2.755;
        break;
    case 5:
    case 6:
        b.n = 2.4471;
        break;
    case 7:
        b.n = 2.4;
        break;
    case 8:
        b.n = 2.2;
        break;
    case 9:
        b.n_row = Z - 1;
        b.n = coef[b.n_row][1];
        break;
    default: /* below the N1 edge while an N2 edge exists: no absorption */
        b.C = 0.0;
        b.n = 1.1;
        break;
    }
    return b;
}

}  // namespace xfluor_detail

#endif
