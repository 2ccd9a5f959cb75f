"""Plain NumPy model of the three loudspeaker enclosures.

A line-by-line Python transcription of the closed box, the bass reflex and
the passive radiator, with the same constructor and the same result tuples
as ``app.calculations.loudspeaker``.  Every step is written in the order in
which it is evaluated and with its parentheses, using NumPy's ``pi``,
``sqrt``, ``exp``, ``log10`` and ``abs`` and Python's own operators.  So the
kinds of number follow from the arithmetic itself: parameters passed as
Python ints or floats stay plain Python numbers, and dividing one of them by
zero raises ``ZeroDivisionError``, while anything that went through a NumPy
function, a NumPy scalar parameter and every array give +-inf or NaN with a
``RuntimeWarning`` instead.

One quirk of Python's own: complex arithmetic takes a ``np.float64`` for a
float, so ``1j * np.float64(x)`` is a plain Python complex.  With a scalar
``f``, a quotient such as ``(j * W) / Wb`` or ``(j * W) / Wu1`` therefore
raises here whenever its divisor is zero, even when ``f`` or the divisor
came from a NumPy scalar; the extension module counts those quotients as
NumPy values and gives inf/NaN.  With an array ``f`` the two agree.

Units at the interface: mm, g, um/N, litres, mH, V; SI inside.

Used as the oracle of the test suite and as the baseline of the benchmark:
``from numpy_reference import LSsimBL, LSsimQes``.
"""

import numpy as np


class _LSsim:
    """The three alignments, shared by the two parameter sets.

    A subclass stores the 18 parameters and provides
    ``_electrical_q_and_force_factor`` (which derives ``Qes`` from ``BL`` or
    ``BL`` from ``Qes``).
    """

    # ---- shared by the alignments ----------------------------------------

    def _rail_limited_drive(self):
        # The drive voltage, limited to the RMS value of a sine whose
        # peak is the rail; equality keeps the stored value.
        if self.Vrail / np.sqrt(2) < self.Vd:
            return self.Vrail / np.sqrt(2)
        return self.Vd

    def _pressure_and_level(self, W, Ud):
        j = 1j
        rho_air = 1.255
        c = 343
        # On-axis pressure of a point source at distance r.
        p = ((((j * W) * rho_air) * Ud) * np.exp(((-j) * (W / c)) * self.r)) * (1 / ((2 * np.pi) * self.r))
        # Level re 20 uPa.
        FR = 20 * np.log10(np.abs(p) / (2 * 10**-5))
        return p, FR

    def _summary_figures(self, Sd, Qes, BL, Qts, Vas, Ws, fs):
        c = 343
        # Reference efficiency.
        eta = (((4 * np.pi**2) * fs**3) * (Vas / 1000)) / (c**3 * Qes)
        # Drive voltage at which the excursion reaches Xmax.
        Vmax = np.abs(
            ((np.sqrt((((((1.255 * c**2) * Sd**2) * self.Re) * Ws) * Qes) / (Vas / 1000)) * (self.Xmax / 1000))
             * np.sqrt(Qts**2 - 0.25))
            / Qts**2
        )
        # Electrical power at Vmax.
        Pe_max = Vmax**2 / self.Re
        # Motor strength.
        BLre = BL**2 / self.Re
        # Efficiency bandwidth product.
        EPB = fs / Qes
        # Sensitivity, 1 W at 1 m.
        SEN = 112.02 + 10 * np.log10(eta)
        return eta, Vmax, Pe_max, BLre, EPB, SEN

    # ---- closed box ------------------------------------------------------

    def closed_back(self):
        j = 1j
        rho_air = 1.255  # noqa: F841  (used through its multiples 20.08 and 1255.0)
        c = 343

        # the driver: angular frequency, piston, moving mass, suspension
        W = (2 * np.pi) * self.f
        a = (1e-3 * self.D) / 2
        Sd = np.pi * a**2
        Mms = self.Mmd / 1000 + (20.08 / ((3 * np.pi**2) * a)) * Sd**2
        Cms_mod = self.Cms / 1000000
        Rms = np.sqrt(Mms / Cms_mod) / self.Qms
        # acoustic resistance of the suspension
        Ras = Rms / Sd**2
        # Qes or BL, total Q, Vas, resonance, compliance ratio
        Qes, BL, derived = self._electrical_q_and_force_factor(Mms, Cms_mod)
        Qts = (self.Qms * Qes) / (self.Qms + Qes)
        Vas = ((1255.0 * c**2) * Sd**2) * Cms_mod
        Ws = 1 / np.sqrt(Mms * Cms_mod)
        fs = Ws / (2 * np.pi)
        alpha = Vas / self.Vab
        # the box air stiffens the suspension by the factor 1 + alpha
        Wc = Ws * np.sqrt(1 + alpha)
        fc = Wc / (2 * np.pi)
        Qmc = self.Qms * np.sqrt(1 + alpha)
        Qec = Qes * np.sqrt(1 + alpha)
        Rae = BL**2 / (Sd**2 * self.Re)
        Ratc = Rae + Ras
        Qtc = (Qmc * Qec) / (Qmc + Qec)
        # upper corner set by the voice-coil inductance
        Wu1 = ((1000000 * Mms) * self.Re) / (self.Mmd * self.Le)
        # the drive voltage after the rail limit
        Vd = self._rail_limited_drive()

        # second-order band-pass centred on Wc, then the inductance roll-off
        s = (j * W) / Wc
        Ud = ((((Sd * Vd) / BL) * (Rae / Ratc)) * ((1 / Qtc) * s)) / ((s**2 + (1 / Qtc) * s) + 1) * (1 / (1 + (j * W) / Wu1))
        # peak excursion in mm
        Xd = ((np.sqrt(2) * 1000) * Ud) / ((Sd * j) * W)
        # pressure and level
        p, FR = self._pressure_and_level(W, Ud)
        # blocked impedance plus the motional term, damped by Qmc alone
        Z = (self.Re + ((j * W) * self.Le) * 1e-3) + ((self.Re * (Qmc / Qec)) * ((1 / Qmc) * s)) / ((s**2 + (1 / Qmc) * s) + 1)
        # summary figures
        eta, Vmax, Pe_max, BLre, EPB, SEN = self._summary_figures(Sd, Qes, BL, Qts, Vas, Ws, fs)

        return (FR, p, Ud, Xd, Z, Vas, fs, fc, Vmax, Pe_max, eta, derived, Qts, BLre, EPB, SEN, Mms, Rms, Sd)

    # ---- bass reflex -----------------------------------------------------

    def bass_reflex(self):
        j = 1j
        rho_air = 1.255
        c = 343

        # the driver and the vent: angular frequency, piston, vent area, masses,
        # suspension
        W = (2 * np.pi) * self.f
        a = (1e-3 * self.D) / 2
        Sd = np.pi * a**2
        Sp = (np.pi * (self.Dp / 1000)**2) / 4
        Mms = self.Mmd / 1000 + (20.08 / ((3 * np.pi**2) * a)) * Sd**2
        Mas = Mms / Sd**2
        Cms_mod = self.Cms / 1000000
        Rms = np.sqrt(Mms / Cms_mod) / self.Qms
        # acoustic compliance of the box air
        Cab = (self.Vab / 1000) / (rho_air * c**2)
        # Qes or BL, loss resistance, total Q, Vas, resonance, compliance ratio
        Qes, BL, derived = self._electrical_q_and_force_factor(Mms, Cms_mod)
        Res = (self.Re * self.Qms) / Qes
        Qts = (self.Qms * Qes) / (self.Qms + Qes)
        Vas = ((1255.0 * c**2) * Sd**2) * Cms_mod
        Ws = 1 / np.sqrt(Mms * Cms_mod)
        fs = Ws / (2 * np.pi)
        alpha = Vas / self.Vab
        # tuning ratio
        h = self.fb / fs
        # upper corner set by the voice-coil inductance
        Wu1 = ((1000000 * Mms) * self.Re) / (self.Mmd * self.Le)
        Wb = (2 * np.pi) * self.fb
        # port length for the tuning, less the end correction; not clamped
        Lp = 1000 * ((Sp / rho_air) * (1 / (Cab * Wb**2) - 1.462 / np.sqrt(Sp * np.pi)))
        # the vented-box quartic; Qp plays the box-loss Q, Qms replaces Qts
        # in the impedance denominator
        a1 = 1 / (self.Qp * np.sqrt(h)) + np.sqrt(h) / Qts
        a2 = ((alpha + 1) / h + h) + 1 / (self.Qp * Qts)
        a3 = 1 / (Qts * np.sqrt(h)) + np.sqrt(h) / self.Qp
        b1 = 1 / (self.Qp * np.sqrt(h)) + np.sqrt(h) / self.Qms
        b2 = ((alpha + 1) / h + h) + 1 / (self.Qp * self.Qms)
        b3 = 1 / (self.Qms * np.sqrt(h)) + np.sqrt(h) / self.Qp
        Wo = np.sqrt(Wb * Ws)
        # the drive voltage after the rail limit
        Vd = self._rail_limited_drive()

        N1 = (j * W)**3 / Wo**4
        so = (j * W) / Wo
        D1 = so**4 + a3 * so**3 + a2 * so**2 + a1 * so + 1
        sb = (j * W) / Wb
        N2 = ((1 / self.Qms) * ((j * W) / Ws)) * (sb**2 + (1 / self.Qp) * sb + 1)
        D2 = so**4 + b3 * so**3 + b2 * so**2 + b1 * so + 1
        N3 = sb**2 + (1 / self.Qp) * sb + 1
        Ud = ((BL * Vd) / ((Sd * self.Re) * Mas)) * (N1 / D1) * (1 / (1 + (j * W) / Wu1))
        Xd = (((1000 * np.sqrt(2)) * (Vd / ((BL * Ws) * Qes))) * N3) / D1
        # port air excursion, as if all of Ud passed through the port
        Pv = ((np.sqrt(2) * 1000) * Ud) / ((Sp * j) * W)
        # pressure and level
        p, FR = self._pressure_and_level(W, Ud)
        Z = (self.Re + ((j * W) * self.Le) * 1e-3) + (Res * N2) / D2
        # summary figures
        eta, Vmax, Pe_max, BLre, EPB, SEN = self._summary_figures(Sd, Qes, BL, Qts, Vas, Ws, fs)

        return (FR, p, Ud, Xd, Pv, Z, Vas, fs, Vmax, Pe_max, eta, derived, Qts, BLre, EPB, SEN, Mms, Rms, Sd, Lp)

    # ---- passive radiator ------------------------------------------------

    def passive_radiator(self):
        j = 1j
        rho_air = 1.255  # noqa: F841  (used through its multiples 20.08 and 1255.0)
        c = 343

        W = (2 * np.pi) * self.f
        a = (1e-3 * self.D) / 2
        Sd = np.pi * a**2
        Sp = (np.pi * (self.Dp / 1000)**2) / 4
        Mms = self.Mmd / 1000 + (20.08 / ((3 * np.pi**2) * a)) * Sd**2
        Mas = Mms / Sd**2
        Cms_mod = self.Cms / 1000000
        Rms = np.sqrt(Mms / Cms_mod) / self.Qms
        Qes, BL, derived = self._electrical_q_and_force_factor(Mms, Cms_mod)
        Res = (self.Re * self.Qms) / Qes
        Qts = (self.Qms * Qes) / (self.Qms + Qes)
        Vas = ((1255.0 * c**2) * Sd**2) * Cms_mod
        Ws = 1 / np.sqrt(Mms * Cms_mod)
        fs = Ws / (2 * np.pi)
        alpha = Vas / self.Vab
        # tuning ratio of the radiator, and its free-air resonance over fs
        gamma = (self.fb / self.fp)**2 - 1
        y = self.fp / fs
        Wu1 = ((1000000 * Mms) * self.Re) / (self.Mmd * self.Le)
        Wb = (2 * np.pi) * self.fb
        Wp = (2 * np.pi) * self.fp
        # compliance of the radiator suspension, um/N
        Cpr = 1000000000 / (self.Mpr * Wp**2)
        a1 = ((1 + gamma) * np.sqrt(y)) / (Qts * ((1 + alpha) + gamma)**0.75) + 1 / (self.Qp * np.sqrt(y))
        a2 = (1 / np.sqrt((1 + alpha) + gamma)) * ((1 + gamma) * y + (1 + alpha) / y) + 1 / (Qts * self.Qp)
        a3 = 1 / ((Qts * np.sqrt(y)) * ((1 + alpha) + gamma)**0.25) + np.sqrt(y) / self.Qp
        b1 = ((1 + gamma) * np.sqrt(y)) / (self.Qms * ((1 + alpha) + gamma)**0.75) + 1 / (self.Qp * np.sqrt(y))
        b2 = (1 / np.sqrt((1 + alpha) + gamma)) * ((1 + gamma) * y + (1 + alpha) / y) + 1 / (self.Qms * self.Qp)
        b3 = 1 / ((self.Qms * np.sqrt(y)) * ((1 + alpha) + gamma)**0.25) + np.sqrt(y) / self.Qp
        Wo = (Ws * np.sqrt(y)) * ((1 + alpha) + gamma)**0.25
        Vd = self._rail_limited_drive()

        # the numerator vanishes at fp, where the radiator cancels the cone
        so = (j * W) / Wo
        N1 = ((j * W) / Wo**2) * (so**2 + y / np.sqrt((1 + alpha) + gamma))
        D1 = so**4 + a3 * so**3 + a2 * so**2 + a1 * so + 1
        sb = (j * W) / Wb
        N2 = ((1 / self.Qms) * ((j * W) / Ws)) * (sb**2 + (1 / self.Qp) * sb + 1)
        D2 = so**4 + b3 * so**3 + b2 * so**2 + b1 * so + 1
        N3 = sb**2 + (1 / self.Qp) * sb + 1
        Ud = ((BL * Vd) / ((Sd * self.Re) * Mas)) * (N1 / D1) * (1 / (1 + (j * W) / Wu1))
        Xd = (((1000 * np.sqrt(2)) * (Vd / ((BL * Ws) * Qes))) * N3) / D1
        # net displacement over the radiator area, less the cone's share
        Xpr = ((np.sqrt(2) * 1000) * Ud) / ((Sp * j) * W) - (Xd * Sd) / Sp
        p, FR = self._pressure_and_level(W, Ud)
        Z = (self.Re + ((j * W) * self.Le) * 1e-3) + (Res * N2) / D2
        eta, Vmax, Pe_max, BLre, EPB, SEN = self._summary_figures(Sd, Qes, BL, Qts, Vas, Ws, fs)

        return (FR, p, Ud, Xd, Xpr, Z, Vas, fs, Vmax, Pe_max, eta, derived, Qts, BLre, EPB, SEN, Mms, Rms, Sd, Cpr)


class LSsimBL(_LSsim):
    """Parameter set with the force factor BL given; Qes is derived."""

    def __init__(self, Xmax, Vrail, Vd, D, Mmd, Cms, Qms, Vab, BL, Re, Le, r, f, fb, Dp, Qp, fp, Mpr):
        self.Xmax = Xmax
        self.Vrail = Vrail
        self.Vd = Vd
        self.D = D
        self.Mmd = Mmd
        self.Cms = Cms
        self.Qms = Qms
        self.Vab = Vab
        self.BL = BL
        self.Re = Re
        self.Le = Le
        self.r = r
        self.f = f
        self.fb = fb
        self.Dp = Dp
        self.Qp = Qp
        self.fp = fp
        self.Mpr = Mpr

    def _electrical_q_and_force_factor(self, Mms, Cms_mod):
        # Qes from the stored BL; returns (Qes, BL, the derived one)
        Qes = (self.Re * np.sqrt(Mms / Cms_mod)) * (1 / self.BL**2)
        return Qes, self.BL, Qes


class LSsimQes(_LSsim):
    """Parameter set with the electrical Q Qes given; BL is derived."""

    def __init__(self, Xmax, Vrail, Vd, D, Mmd, Cms, Qms, Vab, Qes, Re, Le, r, f, fb, Dp, Qp, fp, Mpr):
        self.Xmax = Xmax
        self.Vrail = Vrail
        self.Vd = Vd
        self.D = D
        self.Mmd = Mmd
        self.Cms = Cms
        self.Qms = Qms
        self.Vab = Vab
        self.Qes = Qes
        self.Re = Re
        self.Le = Le
        self.r = r
        self.f = f
        self.fb = fb
        self.Dp = Dp
        self.Qp = Qp
        self.fp = fp
        self.Mpr = Mpr

    def _electrical_q_and_force_factor(self, Mms, Cms_mod):
        # BL from the stored Qes; returns (Qes, BL, the derived one)
        BL = np.sqrt((self.Re / self.Qes) * np.sqrt(Mms / Cms_mod))
        return self.Qes, BL, BL
