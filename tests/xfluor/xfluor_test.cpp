/*
 * Checks the three layers of the xfluor calculation against worked numbers and against each other.
 * leroux picks a power law by the edge the energy lies above, and takes the element number plus
 * one. absorb gives the same values for a plain element number, with energy and element clamped.
 * xfluor gives zero at or below the edge of the chosen line and otherwise a share of the
 * absorption.
 */
#include "xfluor/tables.h"
#include "xfluor/xfluor.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

// leroux is compared exactly with this, so a change in the order of the operations may round
// differently and fail the branch tests.
double power_law(double E, double n, double C) { return std::pow(12.3981 / E, n) * C; }

double factor(int Z) { return leroux_coefficients[Z - 1][0]; }

TEST(Xfluor, WorkedValuesForIronKAlpha)
{
    /* Near the K edge: C = 96.89, n = 2.7345. */
    EXPECT_NEAR(absorb(8.0, 26), 321.04, 0.005);
    // The ratio to absorb is the same at both energies: 32.534 / 321.04 and 8.5873 / 84.738 are
    // each about 0.1013.
    EXPECT_NEAR(xfluor(26, 1, 8.0), 32.534, 0.0005);
    /* Above the threshold of 12.5 keV: C = 13.6384 x 7.112, n = 2.85. */
    EXPECT_NEAR(absorb(13.0, 26), 84.738, 0.0005);
    EXPECT_NEAR(xfluor(26, 1, 13.0), 8.5873, 0.00005);
}

/* Every branch of the power law, with the edge the energy lies above and the
 * exponent and coefficient that branch uses. */
struct branch_case {
    const char *what;
    int Z;
    double E;
    double n;
    // Near the K edge this is a tabulated coefficient; the other nonzero cases use the element's
    // factor times the edge energy, such as 13.6384 x 7.112 = 96.996 for iron K.
    double C;
};

void PrintTo(const branch_case &c, std::ostream *os)
{
    *os << c.what << " (Z " << c.Z << ", " << c.E << " keV)";
}

std::string branch_name(const testing::TestParamInfo<branch_case> &info)
{
    // GoogleTest needs unique names of letters, digits and underscores. The index makes them
    // unique, and a run of other characters becomes one underscore: "K, at the threshold itself"
    // at index 2 gives 2_K_at_the_threshold_itself.
    std::string name = std::to_string(info.index) + "_";
    for (const char *p = info.param.what; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
        else if (name.back() != '_')
            name += '_';
    }
    if (name.back() == '_')
        name.pop_back();
    return name;
}

class LerouxBranch : public testing::TestWithParam<branch_case> {};

TEST_P(LerouxBranch, UsesTheEdgeExponentAndCoefficientOfItsBranch)
{
    const branch_case &c = GetParam();
    EXPECT_EQ(leroux(c.Z + 1, c.E), power_law(c.E, c.n, c.C)) << c.what;
}

// An energy must exceed an edge to use it: 0.054 keV is not above M2 or M3, so M4 at 0.003 serves.
// In the M1 case the exponent 0 makes the power 1, which leaves 13.6384 x 0.093 = 1.268.
INSTANTIATE_TEST_SUITE_P(
    Iron, LerouxBranch,
    testing::Values(
        branch_case{"K", 26, 13.0, 2.85, 13.6384 * 7.112},
        branch_case{"K near the edge", 26, 8.0, 2.7345, 96.89},
        branch_case{"K, at the threshold itself", 26, 12.5, 2.85, 13.6384 * 7.112},
        branch_case{"L1", 26, 5.0, 2.73, 13.6384 * 0.846},
        branch_case{"L2", 26, 0.8, 2.61439, 13.6384 * 0.721},
        branch_case{"L3", 26, 0.715, 2.3554, 13.6384 * 0.708},
        branch_case{"M1 has no power law below element 30", 26, 0.5, 0.0, 13.6384 * 0.093},
        branch_case{"M2", 26, 0.06, 2.4471, 13.6384 * 0.054},
        branch_case{"an energy on an edge lies below it", 26, 0.054, 2.4, 13.6384 * 0.003},
        branch_case{"absent N1: back to M5", 26, 0.003, 2.2, 13.6384 * 0.003},
        branch_case{"absent N1, lower energy", 26, 0.0001, 2.2, 13.6384 * 0.003}),
    branch_name);

// At 1.3 keV the energy lies between N2 (1.273) and N1 (1.441), where the coefficient is 0, so the
// exponent has no effect on the result.
INSTANTIATE_TEST_SUITE_P(
    Uranium, LerouxBranch,
    testing::Values(
        branch_case{"L1 above element 54", 92, 30.0, 2.65, factor(92) * 21.757},
        branch_case{"L2", 92, 21.0, 2.61439, factor(92) * 20.947},
        branch_case{"L3", 92, 18.0, 2.3554, factor(92) * 17.166},
        branch_case{"M1 above element 60", 92, 6.0, 2.755, factor(92) * 5.548},
        branch_case{"M2", 92, 5.3, 2.4471, factor(92) * 5.182},
        branch_case{"M3", 92, 4.5, 2.4471, factor(92) * 4.303},
        branch_case{"M4", 92, 3.8, 2.4, factor(92) * 3.727},
        branch_case{"M5", 92, 3.6, 2.2, factor(92) * 3.552},
        branch_case{"N1", 92, 1.5, leroux_coefficients[91][1], factor(92) * 1.441},
        branch_case{"below N1 with an N2 edge: no absorption", 92, 1.3, 1.1, 0.0}),
    branch_name);

// The L1 cases cover each offset into the shared exponent column: sodium reads row 20, palladium
// row 28. leroux does not cap the energy, so plutonium can be tried at 130 keV, above its K edge,
// which absorb would cut to 40.
INSTANTIATE_TEST_SUITE_P(
    Others, LerouxBranch,
    testing::Values(
        branch_case{"hydrogen, K", 1, 1.0, 3.03, 1.0 * 0.014},
        branch_case{"hydrogen below its only edge uses its own K row", 1, 0.01, 3.03, 1.0 * 0.014},
        branch_case{"carbon near the K edge", 6, 1.0, 2.7345, 2.19},
        branch_case{"arsenic near the K edge", 33, 11.9, 2.7345, 179.41},
        branch_case{"sodium L1 reads row Z + 9", 11, 1.0, 2.835,
                    factor(11) * edge_energies[10][1]},
        branch_case{"argon L1 reads row Z + 9", 18, 3.0, 2.73, factor(18) * edge_energies[17][1]},
        branch_case{"palladium L1 reads row Z - 18", 46, 10.0, 2.722,
                    factor(46) * edge_energies[45][1]},
        branch_case{"xenon L1 reads row Z - 18", 54, 10.0, 2.658,
                    factor(54) * edge_energies[53][1]},
        branch_case{"L1 of elements 19 to 45", 30, 5.0, 2.73, factor(30) * edge_energies[29][1]},
        branch_case{"M1 of elements 30 to 60", 50, 2.0, 2.6, factor(50) * edge_energies[49][4]},
        branch_case{"promethium N1", 61, 0.5, 2.497, factor(61) * edge_energies[60][9]},
        branch_case{"plutonium N1", 94, 2.0, 2.324, 19.6751 * edge_energies[93][9]},
        branch_case{"plutonium K above element 57", 94, 130.0, 2.7441, 19.6751 * 121.791}),
    branch_name);

TEST(Leroux, HasNoValueOutsideTheElements)
{
    EXPECT_TRUE(std::isnan(leroux(1, 10.0)));
    EXPECT_TRUE(std::isnan(leroux(96, 10.0)));
    EXPECT_TRUE(std::isnan(leroux(-1000, 10.0)));
    EXPECT_FALSE(std::isnan(leroux(2, 10.0)));
    EXPECT_FALSE(std::isnan(leroux(95, 10.0)));
}

TEST(Absorb, ClampsEnergyAndElement)
{
    for (double Z : {1.0, 26.0, 57.0, 94.0}) {
        EXPECT_EQ(absorb(50.0, Z), absorb(40.0, Z)) << Z;
        EXPECT_EQ(absorb(1e300, Z), absorb(40.0, Z)) << Z;
        EXPECT_EQ(absorb(-3.0, Z), leroux(int(Z) + 1, 0.0001)) << Z;
        EXPECT_EQ(absorb(10.0, Z), leroux(int(Z) + 1, 10.0)) << Z;
    }
    EXPECT_EQ(absorb(10.0, 0.0), absorb(10.0, 1.0));
    EXPECT_EQ(absorb(10.0, -7.0), absorb(10.0, 1.0));
    EXPECT_EQ(absorb(10.0, 95.0), absorb(10.0, 94.0));
    EXPECT_EQ(absorb(10.0, 1e9), absorb(10.0, 94.0));
    /* A fractional element is taken down to a whole one. */
    EXPECT_EQ(absorb(10.0, 26.7), absorb(10.0, 26.0));
    EXPECT_EQ(absorb(10.0, 93.9), absorb(10.0, 93.0));
    EXPECT_TRUE(std::isnan(absorb(10.0, nan)));
}

TEST(Xfluor, ClampsElementLineAndEnergy)
{
    struct same {
        int Z, v;
        double E;
        int as_Z, as_v;
        double as_E;
    };
    const same cases[] = {
        {0, 1, 10.0, 1, 1, 10.0},    {-5, 3, 10.0, 1, 3, 10.0},   {95, 2, 30.0, 94, 2, 30.0},
        {1000, 9, 30.0, 94, 9, 30.0}, {26, 0, 10.0, 26, 1, 10.0},  {26, -4, 10.0, 26, 1, 10.0},
        {92, 10, 30.0, 92, 9, 30.0},  {92, 99, 30.0, 92, 9, 30.0}, {26, 1, 50.0, 26, 1, 40.0},
        {92, 6, 1e6, 92, 6, 40.0},    {26, 5, -1.0, 26, 5, 0.0001},
    };
    for (const same &c : cases)
        EXPECT_EQ(xfluor(c.Z, c.v, c.E), xfluor(c.as_Z, c.as_v, c.as_E))
            << "Z " << c.Z << " v " << c.v << " E " << c.E;
    /* The clamped cases above are not all zero. */
    EXPECT_GT(xfluor(1, 1, 10.0), 0.0);
    EXPECT_GT(xfluor(94, 9, 30.0), 0.0);
    EXPECT_GT(xfluor(26, 5, 0.0001), 0.0);
}

TEST(Xfluor, NothingAtOrBelowTheLineEdge)
{
    /* K lines use the K edge, lines 5, 6, 8, 9 the L2 edge, line 7 L3. */
    EXPECT_EQ(xfluor(26, 1, 7.112), 0.0);
    EXPECT_GT(xfluor(26, 1, 7.1121), 0.0);
    EXPECT_EQ(xfluor(26, 4, 7.0), 0.0);
    // The absorption is already positive here, since edge_energies puts L3 at 17.166. The zero
    // comes from the separate entry in line_edges, 17.1663, which the energy must exceed.
    EXPECT_EQ(xfluor(92, 7, 17.1663), 0.0);
    EXPECT_GT(xfluor(92, 7, 17.17), 0.0);
    for (int v : {5, 6, 8, 9}) {
        EXPECT_EQ(xfluor(92, v, 20.9476), 0.0) << v;
        EXPECT_EQ(xfluor(92, v, 20.0), 0.0) << v;
        EXPECT_GT(xfluor(92, v, 20.95), 0.0) << v;
    }
    EXPECT_GT(xfluor(92, 7, 20.0), 0.0);
    /* A negative energy is 0.0001 keV: below every edge that is present. */
    EXPECT_EQ(xfluor(92, 1, -2.0), 0.0);
    EXPECT_EQ(xfluor(26, 1, -2.0), 0.0);
}

TEST(Xfluor, ZeroEnergyGivesZeroForEveryElementAndLine)
{
    for (int Z = -1; Z <= 96; ++Z)
        for (int v = -1; v <= 11; ++v) {
            const double x = xfluor(Z, v, 0.0);
            EXPECT_EQ(x, 0.0) << "Z " << Z << " v " << v;
            // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign needs its own check.
            EXPECT_FALSE(std::signbit(x)) << "Z " << Z << " v " << v;
        }
}

TEST(Xfluor, AbsentLineEdgeLeavesItToTheFraction)
{
    /* Nickel has no L3 entry: line 7 is computed below its real edge. */
    EXPECT_EQ(line_edges[27][3], 0.0);
    // An absent edge is stored as 0, which any positive energy exceeds, so the edge test stops
    // nothing.
    EXPECT_GT(xfluor(28, 7, 0.5), 0.0);
    for (int Z = 1; Z < 28; ++Z) {
        /* Line 5 is carried by the fraction 1 below element 28 ... */
        EXPECT_GT(xfluor(Z, 5, 0.5), 0.0) << Z;
        EXPECT_GT(xfluor(Z, 5, 20.0), 0.0) << Z;
        /* ... and lines 6 to 9 have no fraction there. */
        for (int v = 6; v <= 9; ++v)
            EXPECT_EQ(xfluor(Z, v, 20.0), 0.0) << "Z " << Z << " v " << v;
    }
}

TEST(Xfluor, NanEnergyIsNotStoppedAtTheEdgeTest)
{
    for (int Z = 1; Z <= XFLUOR_ELEMENTS; ++Z)
        for (int v = 1; v <= 9; ++v)
            EXPECT_TRUE(std::isnan(xfluor(Z, v, nan))) << "Z " << Z << " v " << v;
}

TEST(Xfluor, BelowTheN1EdgeOfAHeavyElementIsZero)
{
    /* absorb gives 0 there, and the line edges lie higher still. */
    EXPECT_EQ(absorb(1.3, 92), 0.0);
    for (int v = 1; v <= 9; ++v)
        EXPECT_EQ(xfluor(92, v, 1.3), 0.0) << v;
}

}  // namespace
