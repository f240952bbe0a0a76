/* Writes xfluor/tables.cpp, the four data tables of the xfluor computations,
 * from the X-ray data library xraylib:
 *
 *     xfluor_tablegen OUTPUT
 *
 * The header comment of the output says where every column comes from (see
 * write_header below). A few reference values are
 * fixed rather than taken from xraylib; they are listed in `fixed_*` below
 * and win over the library's values. The output depends on nothing but
 * xraylib's data and this program, so rerunning it reproduces the committed
 * file byte for byte. */
#include "xfluor/leroux_branch.h"

#include <xraylib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using xfluor_detail::choose_leroux_branch;
using xfluor_detail::leroux_branch;
using xfluor_detail::near_edge_exponent;
using xfluor_detail::wavelength_keV_angstrom;

constexpr int elements = 94;
constexpr int edge_rows = 100;
constexpr int edge_shells = 19;
constexpr int line_columns = 10;
constexpr size_t elements_n = elements;
constexpr size_t edge_rows_n = edge_rows;
constexpr size_t edge_shells_n = edge_shells;
constexpr size_t line_columns_n = line_columns;

/* A table cell: the text written into the source and the value it stands
 * for (the text parsed back, so fitting sees exactly what is committed). */
struct cell {
    std::string text = "0.0";
    double value = 0.0;
};

/* Text of a value rounded to `decimals` places, without trailing zeros but
 * with at least one decimal. */
std::string fixed_text(double x, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0')
            s.pop_back();
        if (s.back() == '.')
            s.push_back('0');
    }
    if (s == "-0.0")
        s = "0.0";
    return s;
}

/* Text of a value with `digits` significant digits. */
std::string significant_text(double x, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", digits, x);
    std::string s = buf;
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}

cell make_cell(const std::string &text)
{
    return cell{text, std::strtod(text.c_str(), nullptr)};
}

template <size_t Rows, size_t Cols>
using table = std::array<std::array<cell, Cols>, Rows>;

/* ---- values fixed by reference rather than read from xraylib ---- */

struct fixed_value {
    int row;
    int column;
    const char *text;
};

/* edge_energies: elements 1, 26 and 92, columns K..N2. */
const fixed_value fixed_edges[] = {
    {0, 0, "0.014"},
    {25, 0, "7.112"}, {25, 1, "0.846"}, {25, 2, "0.721"}, {25, 3, "0.708"},
    {25, 4, "0.093"}, {25, 5, "0.054"}, {25, 6, "0.054"}, {25, 7, "0.003"},
    {25, 8, "0.003"}, {25, 9, "0.0"}, {25, 10, "0.0"},
    {91, 0, "115.602"}, {91, 1, "21.757"}, {91, 2, "20.947"}, {91, 3, "17.166"},
    {91, 4, "5.548"}, {91, 5, "5.182"}, {91, 6, "4.303"}, {91, 7, "3.727"},
    {91, 8, "3.552"}, {91, 9, "1.441"}, {91, 10, "1.273"},
};
/* Element 1 has no edge but K. */
constexpr int fixed_edge_row_1_columns = 11;

/* line_edges: elements 26 and 92. */
const fixed_value fixed_line_edges[] = {
    {25, 0, "7.112"}, {25, 1, "0.8461"}, {25, 2, "0.0"},
    {91, 0, "115.606"}, {91, 1, "21.7574"}, {91, 2, "20.9476"}, {91, 3, "17.1663"},
};

/* line_fractions: elements 26 and 92 (elements 1 to 9 below). */
const fixed_value fixed_fractions[] = {
    {25, 0, "0.590947"}, {25, 1, "0.301974"}, {25, 2, "0.10708"}, {25, 3, "1.0"},
    {25, 4, "1.0"}, {25, 5, "0.0"}, {25, 6, "0.0"}, {25, 7, "0.0"}, {25, 8, "0.0"},
    {91, 0, "0.479714"}, {91, 1, "0.299609"}, {91, 2, "0.167815"}, {91, 3, "0.0528623"},
    {91, 4, "0.147977"}, {91, 5, "0.501953"}, {91, 6, "0.0853748"}, {91, 7, "0.237608"},
    {91, 8, "0.0270873"},
    {27, 9, "1.05"}, {93, 9, "5.57"},
};

/* leroux_coefficients. */
const fixed_value fixed_coefficients[] = {
    /* factors F */
    {0, 0, "1.0"}, {25, 0, "13.6384"}, {93, 0, "19.6751"},
    /* K exponents of elements 1 to 5 and 20 */
    {0, 1, "3.03"}, {1, 1, "3.03"}, {2, 1, "3.03"}, {3, 1, "3.03"}, {4, 1, "3.03"},
    {19, 1, "2.85"},
    /* L1 exponents of elements 11 and 18, 46 and 54 */
    {20, 1, "2.835"}, {27, 1, "2.73"}, {28, 1, "2.722"}, {36, 1, "2.658"},
    /* N1 exponents of elements 61 and 94 */
    {60, 1, "2.497"}, {93, 1, "2.324"},
    /* near-edge thresholds of elements 6, 26 and 30 to 33 */
    {5, 2, "1.75"}, {25, 2, "12.5"}, {29, 2, "12.0"}, {30, 2, "12.0"}, {31, 2, "12.0"},
    {32, 2, "12.0"},
    /* near-edge coefficients of elements 6, 26 and 33 */
    {38, 2, "2.19"}, {58, 2, "96.89"}, {65, 2, "179.41"},
};
/* Rows 38 to 59 of column 1: elements 39 to 60 have no N1 power law. */
constexpr int zero_n1_first_row = 38;
constexpr int zero_n1_last_row = 59;

template <size_t Rows, size_t Cols, size_t N>
void apply_fixed(table<Rows, Cols> &t, const fixed_value (&values)[N])
{
    for (const fixed_value &f : values)
        t[f.row][f.column] = make_cell(f.text);
}

/* ---- edge_energies ---- */

table<edge_rows_n, edge_shells_n> make_edge_energies()
{
    table<edge_rows_n, edge_shells_n> t;
    for (int Z = 1; Z <= edge_rows; ++Z)
        for (int s = 0; s < edge_shells; ++s)
            t[Z - 1][s] = make_cell(fixed_text(EdgeEnergy(Z, s, nullptr), 3));
    for (int s = 1; s < fixed_edge_row_1_columns; ++s)
        t[0][s] = make_cell("0.0");
    apply_fixed(t, fixed_edges);
    return t;
}

/* ---- line_edges ---- */

/* The shortest text that reads back as the library's value. */
std::string exact_text(double x)
{
    char buf[64];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, x);
        if (std::strtod(buf, nullptr) == x)
            break;
    }
    std::string s = buf;
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}

/* The L lines start at element 28: below it the L2 edge, and up to it the L3
 * edge, are left out, so those lines are computed at any positive energy. */
constexpr int first_l2_edge = 28;
constexpr int first_l3_edge = 29;

table<elements_n, line_columns_n> make_line_edges()
{
    table<elements_n, line_columns_n> t;
    for (int Z = 1; Z <= elements; ++Z)
        for (int s = 0; s < line_columns; ++s) {
            const bool left_out = (s == 2 && Z < first_l2_edge) || (s == 3 && Z < first_l3_edge);
            const double e = left_out ? 0.0 : EdgeEnergy(Z, s, nullptr);
            t[Z - 1][s] = make_cell(exact_text(e));
        }
    apply_fixed(t, fixed_line_edges);
    return t;
}

/* ---- line_fractions ---- */

/* Lines of the K columns 1 to 4: one or two transitions each. */
const int k_lines[4][2] = {
    {KL3_LINE, 0},           /* 1: K alpha 1 */
    {KL2_LINE, 0},           /* 2: K alpha 2 */
    {KM3_LINE, KM2_LINE},    /* 3: K beta 1,3 */
    {KN3_LINE, KN2_LINE},    /* 4: K beta 2 */
};
/* Lines of the L columns 5 to 9. */
const int l_lines[5][2] = {
    {L3N5_LINE, L3N4_LINE},  /* 5: L beta 2,15 */
    {L3M5_LINE, 0},          /* 6: L alpha 1 */
    {L3M4_LINE, 0},          /* 7: L alpha 2 */
    {L2M4_LINE, 0},          /* 8: L beta 1 */
    {L2N4_LINE, 0},          /* 9: L gamma 1 */
};
/* Energy at which the L lines' intensities are taken. */
constexpr double l_excitation_keV = 40.0;
constexpr int first_k_lines = 10;   /* elements 1 to 9 carry 1 in the K columns */
constexpr int first_l_lines = 28;   /* below: 1 in column 5, 0 in columns 6 to 9 */
constexpr int first_all_l = L1L2_LINE;
constexpr int last_all_l = L3Q1_LINE;

double l_intensity(int Z, int line)
{
    return line == 0 ? 0.0 : CS_FluorLine_Kissel_no_Cascade(Z, line, l_excitation_keV, nullptr);
}

table<elements_n, line_columns_n> make_line_fractions()
{
    table<elements_n, line_columns_n> t;
    for (int Z = 1; Z <= elements; ++Z) {
        auto &row = t[Z - 1];
        /* K lines: radiative rates, shared out over the lines present; a
         * line that the element lacks carries 1. */
        if (Z < first_k_lines) {
            for (int v = 0; v < 4; ++v)
                row[v] = make_cell("1.0");
        } else {
            double rate[4];
            double sum = 0;
            for (int v = 0; v < 4; ++v) {
                rate[v] = RadRate(Z, k_lines[v][0], nullptr);
                if (k_lines[v][1] != 0)
                    rate[v] += RadRate(Z, k_lines[v][1], nullptr);
                sum += rate[v];
            }
            for (int v = 0; v < 4; ++v)
                row[v] = rate[v] > 0 ? make_cell(significant_text(rate[v] / sum, 6)) : make_cell("1.0");
        }
        /* L lines: intensities shared out over the five columns; column 10
         * is the whole L series over the five. */
        if (Z < first_l_lines) {
            row[4] = make_cell("1.0");
            for (int v = 5; v < line_columns; ++v)
                row[v] = make_cell("0.0");
        } else {
            double intensity[5];
            double sum = 0;
            for (int v = 0; v < 5; ++v) {
                intensity[v] = l_intensity(Z, l_lines[v][0]) + l_intensity(Z, l_lines[v][1]);
                sum += intensity[v];
            }
            double all = 0;
            for (int line = first_all_l; line >= last_all_l; --line)
                all += l_intensity(Z, line);
            for (int v = 0; v < 5; ++v)
                row[4 + v] = make_cell(significant_text(intensity[v] / sum, 6));
            row[9] = make_cell(fixed_text(all / sum, 2));
        }
    }
    apply_fixed(t, fixed_fractions);
    return t;
}

/* ---- leroux_coefficients: fitting the power law to xraylib ---- */

/* Energies of the fit: log-spaced from the lowest energy of xraylib's cross
 * sections to the highest energy the program computes. Below 1 keV only the
 * branches with an exponent or near-edge coefficient of their own are used,
 * so that the factor F follows the range the program serves. */
constexpr double fit_lowest_keV = 0.1;
constexpr double fit_highest_keV = 40.0;
constexpr double fit_served_keV = 1.0;
constexpr int fit_samples = 1201;

struct sample {
    double E;
    double y;      /* log of the photoabsorption cross section, cm^2/g */
    double log_l;  /* log of the wavelength in angstrom */
};

std::vector<sample> samples_of(int Z)
{
    std::vector<sample> out;
    for (int k = 0; k < fit_samples; ++k) {
        const double E = fit_lowest_keV *
                         std::pow(fit_highest_keV / fit_lowest_keV, double(k) / (fit_samples - 1));
        const double cs = CS_Photo(Z, E, nullptr);
        if (cs > 0)
            out.push_back({E, std::log(cs), std::log(wavelength_keV_angstrom / E)});
    }
    return out;
}

/* The element whose fit decides a free exponent row of column 1. */
int owner_of_exponent_row(int row)
{
    if (row <= 19)
        return row + 1;        /* K branch of elements 1..20 */
    if (row <= 27)
        return row - 9;        /* L1 branch of elements 11..18 */
    if (row <= 36)
        return row + 18;       /* L1 branch of elements 46..54 */
    return row + 1;            /* N1 branch */
}

struct coefficients {
    double v[elements][3] = {};
    bool free_cell[elements][3] = {};
};

/* Solves the small system a x = b (Gauss elimination, partial pivoting). */
void solve(std::vector<std::vector<double>> a, std::vector<double> b, std::vector<double> &x)
{
    const size_t n = b.size();
    for (size_t i = 0; i < n; ++i) {
        size_t p = i;
        for (size_t k = i + 1; k < n; ++k)
            if (std::fabs(a[k][i]) > std::fabs(a[p][i]))
                p = k;
        std::swap(a[i], a[p]);
        std::swap(b[i], b[p]);
        for (size_t k = i + 1; k < n; ++k) {
            const double f = a[k][i] / a[i][i];
            for (size_t j = i; j < n; ++j)
                a[k][j] -= f * a[i][j];
            b[k] -= f * b[i];
        }
    }
    x.assign(n, 0.0);
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t j = i + 1; j < n; ++j)
            s -= a[i][j] * x[j];
        x[i] = s / a[i][i];
    }
}

/* Exponents that the reference rows bound: a run of elements whose exponent
 * falls from the first reference value to the last. Fitted exponents inside a
 * run stay between the two and never rise from one element to the next. */
struct exponent_run {
    int first_row;   /* the first free row; the row before holds the upper value */
    int last_row;    /* the last free row; the row after holds the lower value */
};
const exponent_run exponent_runs[] = {
    {21, 26},   /* L1 of elements 12..17, between 2.835 (11) and 2.73 (18) */
    {29, 35},   /* L1 of elements 47..53, between 2.722 (46) and 2.658 (54) */
    {61, 92},   /* N1 of elements 62..93, between 2.497 (61) and 2.324 (94) */
};

/* Near-edge thresholds lie between 5 % above the K edge and the highest
 * reference threshold. */
constexpr double threshold_above_edge = 1.05;
constexpr double highest_threshold_keV = 12.5;

/* One element's fit: the unknowns are log F (when free), the free exponents
 * the element owns and log S of the near-edge K branch (when free). */
struct element_fit {
    int Z;
    const double (*edges)[edge_shells];
    coefficients *coef;
    const std::vector<sample> *samples;
    std::vector<int> pinned;   /* owned exponent rows held at their value */

    bool F_free() const { return coef->free_cell[Z - 1][0]; }
    bool S_free() const { return Z >= 6 && Z <= 33 && coef->free_cell[Z + 32][2]; }
    bool row_owned(int row) const
    {
        return row >= 0 && coef->free_cell[row][1] && owner_of_exponent_row(row) == Z;
    }
    bool row_variable(int row) const
    {
        return row_owned(row) && std::find(pinned.begin(), pinned.end(), row) == pinned.end();
    }

    leroux_branch branch(double E) const { return choose_leroux_branch(edges, coef->v, Z, E); }

    bool in_fit(const leroux_branch &b, double E) const
    {
        if (b.c == xfluor_detail::below_n1)
            return false;
        if (b.n_row >= 0 && coef->free_cell[b.n_row][1] && !row_owned(b.n_row))
            return false;   /* another element's exponent */
        if (E >= fit_served_keV)
            return true;
        return b.C_row >= 0 ? S_free() : row_owned(b.n_row);
    }

    /* Fits the unknowns with the present threshold and writes them into the
     * coefficient table; returns the sum of squared log residuals. */
    double fit(bool fit_exponents)
    {
        std::vector<int> rows;   /* variable exponent rows, in order of appearance */
        for (const sample &s : *samples) {
            const leroux_branch b = branch(s.E);
            if (fit_exponents && in_fit(b, s.E) && b.C_row < 0 && row_variable(b.n_row) &&
                std::find(rows.begin(), rows.end(), b.n_row) == rows.end())
                rows.push_back(b.n_row);
        }
        const size_t nF = F_free() ? 1 : 0;
        const size_t n = nF + rows.size();

        std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
        std::vector<double> rhs(n, 0.0);
        double s_sum = 0;
        int s_count = 0;
        for (const sample &s : *samples) {
            const leroux_branch b = branch(s.E);
            if (!in_fit(b, s.E))
                continue;
            if (b.C_row >= 0) {
                if (S_free()) {
                    s_sum += s.y - near_edge_exponent * s.log_l;
                    ++s_count;
                }
                continue;
            }
            std::vector<double> d(n, 0.0);
            double target = s.y - std::log(edges[Z - 1][b.c]);
            if (nF)
                d[0] = 1;
            else
                target -= std::log(coef->v[Z - 1][0]);
            const auto at = std::find(rows.begin(), rows.end(), b.n_row);
            if (at != rows.end())
                d[nF + (at - rows.begin())] = s.log_l;
            else
                target -= b.n * s.log_l;
            for (size_t i = 0; i < n; ++i) {
                for (size_t j = 0; j < n; ++j)
                    a[i][j] += d[i] * d[j];
                rhs[i] += d[i] * target;
            }
        }
        if (n > 0) {
            std::vector<double> x;
            solve(a, rhs, x);
            if (nF)
                coef->v[Z - 1][0] = std::exp(x[0]);
            for (size_t k = 0; k < rows.size(); ++k)
                coef->v[rows[k]][1] = x[nF + k];
        }
        if (S_free() && s_count > 0)
            coef->v[Z + 32][2] = std::exp(s_sum / s_count);
        return cost();
    }

    /* Fits with the exponents of the runs kept inside their bounds: an
     * exponent that leaves them is held at the bound and the rest refitted. */
    double bounded_fit()
    {
        pinned.clear();
        double c = fit(true);
        for (bool again = true; again;) {
            again = false;
            for (const exponent_run &run : exponent_runs)
                for (int r = run.first_row; r <= run.last_row; ++r) {
                    if (!row_variable(r))
                        continue;
                    const double hi = coef->v[r - 1][1];
                    const double lo = coef->v[run.last_row + 1][1];
                    const double n = coef->v[r][1];
                    if (n > hi || n < lo) {
                        coef->v[r][1] = n > hi ? hi : lo;
                        pinned.push_back(r);
                        again = true;
                    }
                }
            if (again)
                c = fit(true);
        }
        return c;
    }

    double cost() const
    {
        double c = 0;
        for (const sample &s : *samples) {
            const leroux_branch b = branch(s.E);
            if (!in_fit(b, s.E))
                continue;
            const double model = std::log(b.C) + b.n * s.log_l;
            c += (s.y - model) * (s.y - model);
        }
        return c;
    }
};

double round_to(double x, int decimals)
{
    return std::strtod(fixed_text(x, decimals).c_str(), nullptr);
}

table<elements_n, 3> make_leroux_coefficients(const table<edge_rows_n, edge_shells_n> &edge_cells)
{
    static double edges[edge_rows][edge_shells];
    for (int r = 0; r < edge_rows; ++r)
        for (int s = 0; s < edge_shells; ++s)
            edges[r][s] = edge_cells[r][s].value;

    coefficients coef;
    /* Columns 0 and 1 are free unless fixed; column 2 holds thresholds in
     * rows 5..32 and near-edge coefficients in rows 38..65, else 0. */
    for (int r = 0; r < elements; ++r) {
        coef.free_cell[r][0] = true;
        coef.v[r][0] = 10.0;
        coef.free_cell[r][1] = !(r >= zero_n1_first_row && r <= zero_n1_last_row);
        coef.v[r][1] = coef.free_cell[r][1] ? 2.7 : 0.0;
        coef.free_cell[r][2] = (r >= 5 && r <= 32) || (r >= 38 && r <= 65);
    }
    for (const fixed_value &f : fixed_coefficients) {
        coef.v[f.row][f.column] = std::strtod(f.text, nullptr);
        coef.free_cell[f.row][f.column] = false;
    }

    /* In order of Z, so that each run's previous exponent is final. */
    for (int Z = 1; Z <= elements; ++Z) {
        const std::vector<sample> samples = samples_of(Z);
        element_fit fit{Z, edges, &coef, &samples, {}};
        const bool T_free = Z >= 6 && Z <= 33 && coef.free_cell[Z - 1][2];
        if (T_free) {
            /* The threshold on a 0.01 keV grid. */
            const int first = int(std::ceil(edges[Z - 1][0] * threshold_above_edge * 100));
            const int last = int(highest_threshold_keV * 100);
            int best = first;
            double best_cost = HUGE_VAL;
            for (int k = first; k <= last; ++k) {
                coef.v[Z - 1][2] = k / 100.0;
                const double c = fit.bounded_fit();
                if (c < best_cost) {
                    best_cost = c;
                    best = k;
                }
            }
            coef.v[Z - 1][2] = round_to(best / 100.0, 2);
        }
        /* Fit, round the exponents, refit F and S to the rounded exponents. */
        fit.bounded_fit();
        for (int r = 0; r < elements; ++r)
            if (fit.row_owned(r))
                coef.v[r][1] = round_to(coef.v[r][1], 3);
        fit.fit(false);
        if (fit.F_free())
            coef.v[Z - 1][0] = round_to(coef.v[Z - 1][0], 4);
        if (fit.S_free())
            coef.v[Z + 32][2] = round_to(coef.v[Z + 32][2], 2);
    }

    table<elements_n, 3> t;
    for (int r = 0; r < elements; ++r) {
        t[r][0] = make_cell(fixed_text(coef.v[r][0], 4));
        t[r][1] = make_cell(fixed_text(coef.v[r][1], 3));
        t[r][2] = make_cell(fixed_text(coef.v[r][2], 2));
    }
    apply_fixed(t, fixed_coefficients);
    return t;
}

/* ---- output ---- */

std::string symbol_of(int Z)
{
    char *s = AtomicNumberToSymbol(Z, nullptr);
    std::string out = s ? s : "?";
    xrlFree(s);
    return out;
}

template <size_t Rows, size_t Cols>
void write_table(FILE *out, const char *declaration, const table<Rows, Cols> &t)
{
    std::fprintf(out, "%s = {\n", declaration);
    for (int r = 0; r < int(Rows); ++r) {
        std::string line = "    /* " + std::to_string(r + 1);
        line += std::string(r + 1 < 10 ? 2 : r + 1 < 100 ? 1 : 0, ' ');
        const std::string sym = symbol_of(r + 1);
        line += " " + sym + std::string(2 - sym.size(), ' ') + " */ {";
        for (size_t c = 0; c < Cols; ++c) {
            line += t[r][c].text;
            if (c + 1 < Cols)
                line += ", ";
        }
        line += "},\n";
        std::fputs(line.c_str(), out);
    }
    std::fputs("};\n", out);
}

void write_header(FILE *out)
{
    std::fputs(
        "/* Data tables of the xfluor computations. Written by xfluor_tablegen\n"
        " * (xfluor/tablegen/tablegen.cpp) from xraylib; do not edit by hand, run\n"
        " * the generator again. Energies in keV; row Z - 1 is element Z; each row's\n"
        " * comment gives Z and the element's symbol.\n"
        " *\n"
        " * edge_energies (elements 1..100 x K, L1..L3, M1..M5, N1..N7, O1..O3):\n"
        " *   xraylib EdgeEnergy of each shell, rounded to three decimals; absent\n"
        " *   shells 0. Reference values for elements 1, 26 and 92 (K..N2).\n"
        " *\n"
        " * leroux_coefficients (elements 1..94 x 3): the Leroux power law\n"
        " *   mu = C (12.3981 / E)^n, C = F x edge of the branch, fitted by least\n"
        " *   squares in log mu to xraylib CS_Photo over 0.1 to 40 keV (below 1 keV\n"
        " *   only branches with an exponent or near-edge coefficient of their own).\n"
        " *   Column 0: F, four decimals. Column 1: exponents, three decimals (rows\n"
        " *   0-19 K of elements 1-20, 20-27 L1 of 11-18, 28-36 L1 of 46-54, each row\n"
        " *   Z - 1 also N1 of element Z). Column 2: rows 5-32 the K near-edge\n"
        " *   threshold of elements 6-33 (0.01 keV grid, the best fit), rows 38-65\n"
        " *   the near-edge coefficients with exponent 2.7345 (two decimals); other\n"
        " *   cells 0. Reference values: F of 1, 26, 94; exponents 3.03 (1-5), 2.85\n"
        " *   (20), L1 2.835 (11), 2.73 (18), 2.722 (46), 2.658 (54), N1 2.497 (61),\n"
        " *   2.324 (94), 0 for 39-60; thresholds 1.75 (6), 12.5 (26), 12.0 (30-33);\n"
        " *   near-edge coefficients 2.19 (6), 96.89 (26), 179.41 (33).\n"
        " *\n"
        " * line_edges (elements 1..94 x K, L1, L2, L3, M1..M5, N1): xraylib\n"
        " *   EdgeEnergy as the library gives it; the L2 edge is left 0 below\n"
        " *   element 28 and the L3 edge up to element 28. Reference values for\n"
        " *   elements 26 and 92.\n"
        " *\n"
        " * line_fractions (elements 1..94 x 10), six significant digits:\n"
        " *   1 K alpha 1 (KL3), 2 K alpha 2 (KL2), 3 K beta 1,3 (KM3 + KM2),\n"
        " *   4 K beta 2 (KN3 + KN2): xraylib RadRate shared out over the K lines\n"
        " *   present; a K line the element lacks carries 1, elements 1-9 carry 1.\n"
        " *   5 L beta 2,15 (L3N5 + L3N4), 6 L alpha 1 (L3M5), 7 L alpha 2 (L3M4),\n"
        " *   8 L beta 1 (L2M4), 9 L gamma 1 (L2N4): xraylib\n"
        " *   CS_FluorLine_Kissel_no_Cascade at 40 keV shared out over the five,\n"
        " *   from element 28; below it 1 in column 5 and 0 in columns 6-9.\n"
        " *   10 (not read): the whole L series (every L1, L2, L3 line) over the\n"
        " *   five, two decimals, from element 28; 0 below.\n"
        " *   Reference values for elements 26 and 92, and 1.05 (28), 5.57 (94) in\n"
        " *   column 10. */\n",
        out);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    XRayInit();
    const auto edges = make_edge_energies();
    const auto coefficients = make_leroux_coefficients(edges);
    const auto lines = make_line_edges();
    const auto fractions = make_line_fractions();

    FILE *out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    write_header(out);
    std::fputs("#include \"tables.h\"\n\nextern \"C\" {\n\n", out);
    write_table(out, "const double edge_energies[XFLUOR_EDGE_ROWS][XFLUOR_EDGE_SHELLS]", edges);
    std::fputs("\n", out);
    write_table(out, "const double leroux_coefficients[XFLUOR_ELEMENTS][3]", coefficients);
    std::fputs("\n", out);
    write_table(out, "const double line_edges[XFLUOR_ELEMENTS][XFLUOR_LINE_COLUMNS]", lines);
    std::fputs("\n", out);
    write_table(out, "const double line_fractions[XFLUOR_ELEMENTS][XFLUOR_LINE_COLUMNS]", fractions);
    std::fputs("\n}  // extern \"C\"\n", out);
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
