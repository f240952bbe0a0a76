/* The X-ray absorption and fluorescence computations of xfluor.
 *
 * leroux: the Leroux power-law absorption coefficient (cm^2/g) of the element
 *   whose atomic number is zp - 1, at E keV; zp runs from 2 to 95 and E > 0.
 *   A zp outside 2..95 has no table row and gives NaN.
 * absorb: the absorption coefficient of element Z at E keV, with E clamped to
 *   40 keV above and 0.0001 keV below 0 and Z clamped to 1..94.
 * xfluor: the fluorescence value of line v (1..9) of element Z at E keV: the
 *   shell's fluorescence yield times the jump factor of the exciting edge
 *   times the line's relative intensity times the absorption coefficient;
 *   0.0 when E is at or below the line's edge.
 *
 * The functions keep no state and read only the constant tables of
 * xfluor/tables.h. */
#ifndef XFLUOR_XFLUOR_H
#define XFLUOR_XFLUOR_H

#ifdef __cplusplus
extern "C" {
#endif

double leroux(int zp, double E);
double absorb(double E, double Z);
double xfluor(int Z, int v, double E);

#ifdef __cplusplus
}
#endif

#endif
