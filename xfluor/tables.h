/* The four constant tables of the xfluor computations. Row Z - 1 belongs to
 * the element of atomic number Z; energies are in keV and 0 means that the
 * element has no such edge or line. The definitions (tables.cpp) are written
 * by the generator in xfluor/tablegen/ and committed. */
#ifndef XFLUOR_TABLES_H
#define XFLUOR_TABLES_H

#ifdef __cplusplus
extern "C" {
#endif

#define XFLUOR_ELEMENTS 94
#define XFLUOR_EDGE_ROWS 100
#define XFLUOR_EDGE_SHELLS 19
#define XFLUOR_LINE_COLUMNS 10

/* Binding energies of the subshells K, L1, L2, L3, M1..M5, N1..N7, O1..O3 of
 * elements 1 to 100. The computations read rows 0..93, columns 0..10. */
extern const double edge_energies[XFLUOR_EDGE_ROWS][XFLUOR_EDGE_SHELLS];

/* Column 0: the Leroux factor F of element Z (row Z - 1).
 * Column 1: power-law exponents: rows 0..19 the K branch of Z 1..20, rows
 *   20..27 the L1 branch of Z 11..18, rows 28..36 the L1 branch of Z 46..54,
 *   and every row Z - 1 the N1 branch of element Z.
 * Column 2: rows 5..32 the energy below which the K branch of Z 6..33 uses
 *   its near-edge coefficient; rows 38..65 those coefficients. */
extern const double leroux_coefficients[XFLUOR_ELEMENTS][3];

/* The K, L1, L2, L3, M1..M5 and N1 edges used to decide whether a line is
 * excited; the computations read columns 0 (K), 2 (L2) and 3 (L3). */
extern const double line_edges[XFLUOR_ELEMENTS][XFLUOR_LINE_COLUMNS];

/* Relative intensity of line v in column v - 1: lines 1..4 of the K shell,
 * 5..9 of the L shell. Column 9 is carried and not read. */
extern const double line_fractions[XFLUOR_ELEMENTS][XFLUOR_LINE_COLUMNS];

#ifdef __cplusplus
}
#endif

#endif
