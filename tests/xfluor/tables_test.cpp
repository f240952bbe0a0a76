/*
 * Pins the reference tables of xfluor by value and by shape. Chosen rows are compared with exact
 * literals, and loops check rules that hold along a table: which entries are zero because an edge
 * is absent, which runs of exponents fall, and which fractions stay within 0 and 1. A row is
 * normally the element number less one, but two columns of leroux_coefficients pack several uses
 * at other offsets.
 */
#include "xfluor/tables.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

void expect_row(const double *row, const std::vector<double> &expected, const char *what)
{
    // Only the listed columns are compared, so a short list such as {7.112, 0.8461, 0} leaves
    // column 3 unchecked. The comparison is exact, with no tolerance.
    for (size_t c = 0; c < expected.size(); ++c)
        EXPECT_EQ(row[c], expected[c]) << what << ", column " << c;
}

TEST(Tables, ReferenceEdgeEnergies)
{
    expect_row(edge_energies[0], {0.014, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "element 1");
    expect_row(edge_energies[25],
               {7.112, 0.846, 0.721, 0.708, 0.093, 0.054, 0.054, 0.003, 0.003, 0, 0}, "element 26");
    expect_row(edge_energies[91],
               {115.602, 21.757, 20.947, 17.166, 5.548, 5.182, 4.303, 3.727, 3.552, 1.441, 1.273},
               "element 92");
}

TEST(Tables, EdgeEnergiesFallAlongTheShellsThatArePresent)
{
    /* The K edge is present in every row that is read (the branch rule
     * never steps back from column 0), and energies fall from K over L1 to
     * L3; elements 1 to 100 have rows. */
    for (int r = 0; r < XFLUOR_EDGE_ROWS; ++r) {
        EXPECT_GT(edge_energies[r][0], 0.0) << r;
        // Equality is allowed because absent shells are stored as 0: element 1 reads 0.014, 0, 0,
        // 0.
        for (int c = 1; c < 4; ++c)
            EXPECT_LE(edge_energies[r][c], edge_energies[r][c - 1]) << r << " " << c;
        for (int c = 0; c < XFLUOR_EDGE_SHELLS; ++c)
            EXPECT_GE(edge_energies[r][c], 0.0) << r << " " << c;
    }
}

TEST(Tables, ReferenceLerouxCoefficients)
{
    EXPECT_EQ(leroux_coefficients[0][0], 1.0);
    EXPECT_EQ(leroux_coefficients[25][0], 13.6384);
    EXPECT_EQ(leroux_coefficients[93][0], 19.6751);

    /* Exponents: K of elements 1 to 5 and 20; L1 of 11, 18, 46, 54; N1. */
    for (int r = 0; r <= 4; ++r)
        EXPECT_EQ(leroux_coefficients[r][1], 3.03) << r;
    // Row 19 still belongs to K, for element 20. Rows 20 to 27 are L1 of elements 11 to 18 (row Z
    // + 9), and rows 28 to 36 are L1 of elements 46 to 54 (row Z - 18).
    EXPECT_EQ(leroux_coefficients[19][1], 2.85);
    EXPECT_EQ(leroux_coefficients[20][1], 2.835);
    EXPECT_EQ(leroux_coefficients[27][1], 2.73);
    EXPECT_EQ(leroux_coefficients[28][1], 2.722);
    EXPECT_EQ(leroux_coefficients[36][1], 2.658);
    for (int r = 38; r <= 59; ++r)
        EXPECT_EQ(leroux_coefficients[r][1], 0.0) << r;
    EXPECT_EQ(leroux_coefficients[60][1], 2.497);
    EXPECT_EQ(leroux_coefficients[93][1], 2.324);

    /* Near-edge thresholds and coefficients. */
    EXPECT_EQ(leroux_coefficients[5][2], 1.75);
    // Thresholds sit in row Z - 1 and coefficients in row Z + 32, so element 26 has 12.5 in row 25
    // and 96.89 in row 58.
    EXPECT_EQ(leroux_coefficients[25][2], 12.5);
    for (int r = 29; r <= 32; ++r)
        EXPECT_EQ(leroux_coefficients[r][2], 12.0) << r;
    EXPECT_EQ(leroux_coefficients[38][2], 2.19);
    EXPECT_EQ(leroux_coefficients[58][2], 96.89);
    EXPECT_EQ(leroux_coefficients[65][2], 179.41);
}

TEST(Tables, ExponentRunsFallBetweenTheirEnds)
{
    struct run {
        int first, last;
    };
    // The runs are checked apart because rows 38 to 59 are zero: one loop over the whole column
    // would fail at row 60.
    for (run r : {run{20, 27}, run{28, 36}, run{60, 93}})
        for (int i = r.first + 1; i <= r.last; ++i) {
            EXPECT_LE(leroux_coefficients[i][1], leroux_coefficients[i - 1][1]) << i;
            EXPECT_GE(leroux_coefficients[i][1], leroux_coefficients[r.last][1]) << i;
        }
}

TEST(Tables, FittedLerouxCoefficientsArePlausible)
{
    for (int r = 0; r < XFLUOR_ELEMENTS; ++r)
        EXPECT_GT(leroux_coefficients[r][0], 0.0) << r;
    /* Thresholds of elements 6 to 33 lie above their K edge. */
    for (int Z = 6; Z <= 33; ++Z) {
        EXPECT_GT(leroux_coefficients[Z - 1][2], edge_energies[Z - 1][0]) << Z;
        EXPECT_GT(leroux_coefficients[Z + 32][2], 0.0) << Z;
    }
}

TEST(Tables, ReferenceLineEdges)
{
    expect_row(line_edges[25], {7.112, 0.8461, 0}, "element 26");
    expect_row(line_edges[91], {115.606, 21.7574, 20.9476, 17.1663}, "element 92");
    /* The L2 edge is absent below element 28, the L3 edge up to 28. */
    for (int Z = 1; Z <= XFLUOR_ELEMENTS; ++Z) {
        EXPECT_GT(line_edges[Z - 1][0], 0.0) << Z;
        // Comparing two truth values checks both directions, zero below the limit and nonzero from
        // it on. Element 28 is the one row with an L2 edge but no L3 edge.
        EXPECT_EQ(line_edges[Z - 1][2] == 0.0, Z < 28) << Z;
        EXPECT_EQ(line_edges[Z - 1][3] == 0.0, Z <= 28) << Z;
    }
}

TEST(Tables, ReferenceLineFractions)
{
    for (int r = 0; r < 9; ++r)
        expect_row(line_fractions[r], {1, 1, 1, 1, 1, 0, 0, 0, 0}, "elements 1 to 9");
    expect_row(line_fractions[25], {0.590947, 0.301974, 0.10708, 1, 1, 0, 0, 0, 0}, "element 26");
    expect_row(line_fractions[91],
               {0.479714, 0.299609, 0.167815, 0.0528623, 0.147977, 0.501953, 0.0853748, 0.237608,
                0.0270873},
               "element 92");
    EXPECT_EQ(line_fractions[27][9], 1.05);
    EXPECT_EQ(line_fractions[93][9], 5.57);
    for (int Z = 1; Z <= XFLUOR_ELEMENTS; ++Z) {
        EXPECT_EQ(line_fractions[Z - 1][9] == 0.0, Z < 28) << Z;
        /* Below element 28 the L series is carried by line 5 alone. */
        if (Z < 28)
            expect_row(line_fractions[Z - 1] + 4, {1, 0, 0, 0, 0}, "L lines below element 28");
        // Column 9 is left out of this range check, since it can exceed 1: it is 5.57 for element
        // 94.
        for (int v = 1; v <= 9; ++v) {
            EXPECT_GE(line_fractions[Z - 1][v - 1], 0.0) << Z << " " << v;
            EXPECT_LE(line_fractions[Z - 1][v - 1], 1.0) << Z << " " << v;
        }
    }
}

}  // namespace
