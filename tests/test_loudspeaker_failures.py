"""Failure semantics: which zero parameters raise ZeroDivisionError and
where, which give infinities and NaN, and the order in which attributes are
read.  A division raises only when both operands are plain Python numbers;
one NumPy operand gives +-inf or NaN instead.  Where a call fails is shown
by deleting attributes: an attribute read before the failing step turns the
error into AttributeError, one read after it does not.  Each test runs on
the extension module and on the NumPy model."""

import numpy as np
import pytest

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

SCALARS = ("Xmax", "Vrail", "Vd", "D", "Mmd", "Cms", "Qms", "Vab", "BL", "Re", "Le", "r",
           "fb", "Dp", "Qp", "fp", "Mpr")

# First read of each attribute, in the order of evaluation.
READ_ORDER = {
    ("LSsimBL", "closed_back"): "f D Mmd Cms Qms Re BL Vab Le Vrail Vd r Xmax",
    ("LSsimQes", "closed_back"): "f D Mmd Cms Qms Re Qes Vab Le Vrail Vd r Xmax",
    ("LSsimBL", "bass_reflex"): "f D Dp Mmd Cms Qms Vab Re BL fb Le Qp Vrail Vd r Xmax",
    ("LSsimQes", "bass_reflex"): "f D Dp Mmd Cms Qms Vab Re Qes fb Le Qp Vrail Vd r Xmax",
    ("LSsimBL", "passive_radiator"): "f D Dp Mmd Cms Qms Re BL Vab fb fp Le Mpr Qp Vrail Vd r Xmax",
    ("LSsimQes", "passive_radiator"): "f D Dp Mmd Cms Qms Re Qes Vab fb fp Le Mpr Qp Vrail Vd r Xmax",
}
READ_ORDER = {key: order.split() for key, order in READ_ORDER.items()}

# Zero parameters that raise ZeroDivisionError: (class, method, zeros, other
# changes, last attribute read before the failing step, first attribute
# not yet read there or None when every attribute has been read).
RAISES = [
    # closed box
    ("LSsimBL", "closed_back", "D", {}, "Mmd", "Cms"),          # moving mass, over the radius
    ("LSsimBL", "closed_back", "Cms", {}, "Mmd", "Qms"),        # mechanical resistance, Mms / Cms_mod
    ("LSsimBL", "closed_back", "BL", {}, "Re", "Vab"),          # Qes from BL, 1 / BL**2
    ("LSsimBL", "closed_back", "Vab", {}, "BL", "Le"),          # compliance ratio
    ("LSsimBL", "closed_back", "Re", {}, "Vab", "Le"),          # Rae
    ("LSsimBL", "closed_back", "Mmd", {}, "Le", "Vrail"),       # inductance corner, not moving mass
    ("LSsimBL", "closed_back", "Le", {}, "Vab", "Vrail"),       # inductance corner
    ("LSsimBL", "closed_back", "r", {}, "Vd", "Xmax"),          # pressure
    ("LSsimBL", "closed_back", "D Vab r", {}, "Mmd", "Cms"),    # the first of several
    ("LSsimQes", "closed_back", "D", {}, "Mmd", "Cms"),
    ("LSsimQes", "closed_back", "Cms", {}, "Mmd", "Qms"),
    ("LSsimQes", "closed_back", "Qes", {}, "Re", "Vab"),        # BL from Qes, Re / Qes
    ("LSsimQes", "closed_back", "Vab", {}, "Qes", "Le"),
    ("LSsimQes", "closed_back", "Mmd", {}, "Le", "Vrail"),
    ("LSsimQes", "closed_back", "Le", {}, "Vab", "Vrail"),
    ("LSsimQes", "closed_back", "r", {}, "Vd", "Xmax"),
    # bass reflex
    ("LSsimBL", "bass_reflex", "D", {}, "Mmd", "Cms"),
    ("LSsimBL", "bass_reflex", "Cms", {}, "Mmd", "Qms"),
    ("LSsimBL", "bass_reflex", "Vab", {}, "BL", "fb"),          # compliance ratio, not at Cab or Lp
    ("LSsimBL", "bass_reflex", "BL", {}, "Re", "fb"),
    ("LSsimBL", "bass_reflex", "Mmd", {}, "Le", "Qp"),
    ("LSsimBL", "bass_reflex", "Le", {}, "fb", "Qp"),
    ("LSsimBL", "bass_reflex", "fb", {}, "Le", "Qp"),           # Lp, 1 / (Cab Wb**2)
    ("LSsimBL", "bass_reflex", "Qms", {}, "Qp", "Vrail"),       # b2, 1 / (Qp Qms)
    ("LSsimBL", "bass_reflex", "Qp", {}, "Le", "Vrail"),        # b2
    ("LSsimBL", "bass_reflex", "Re", {}, "Vd", "r"),            # Ud, with the stored Vd
    ("LSsimBL", "bass_reflex", "Re", dict(Vrail=2.0), "Xmax", None),   # rail-limited Vd: BLre
    ("LSsimBL", "bass_reflex", "Re", dict(Vrail=2.0, Vd=float(2.0 / np.sqrt(2))), "Vd", "r"),
    ("LSsimBL", "bass_reflex", "r", {}, "Vd", "Xmax"),
    ("LSsimBL", "bass_reflex", "Cms fb Qp", {}, "Mmd", "Qms"),
    ("LSsimQes", "bass_reflex", "D", {}, "Mmd", "Cms"),
    ("LSsimQes", "bass_reflex", "Cms", {}, "Mmd", "Qms"),
    ("LSsimQes", "bass_reflex", "Vab", {}, "Qes", "fb"),
    ("LSsimQes", "bass_reflex", "Qes", {}, "Re", "fb"),
    ("LSsimQes", "bass_reflex", "Mmd", {}, "Le", "Qp"),
    ("LSsimQes", "bass_reflex", "Le", {}, "fb", "Qp"),
    ("LSsimQes", "bass_reflex", "fb", {}, "Le", "Qp"),
    ("LSsimQes", "bass_reflex", "Qms", {}, "Qp", "Vrail"),      # a2, 1 / (Qp Qts)
    ("LSsimQes", "bass_reflex", "Qp", {}, "Le", "Vrail"),       # a2
    ("LSsimQes", "bass_reflex", "r", {}, "Vd", "Xmax"),
    # passive radiator
    ("LSsimBL", "passive_radiator", "D", {}, "Mmd", "Cms"),
    ("LSsimBL", "passive_radiator", "Cms", {}, "Mmd", "Qms"),
    ("LSsimBL", "passive_radiator", "BL", {}, "Re", "Vab"),
    ("LSsimBL", "passive_radiator", "Vab", {}, "BL", "fb"),
    ("LSsimBL", "passive_radiator", "fp", {}, "fb", "Le"),       # gamma
    ("LSsimBL", "passive_radiator", "Mmd", {}, "Le", "Mpr"),
    ("LSsimBL", "passive_radiator", "Le", {}, "fp", "Mpr"),
    ("LSsimBL", "passive_radiator", "Mpr", {}, "Le", "Qp"),      # Cpr
    ("LSsimBL", "passive_radiator", "Qms", {}, "Qp", "Vrail"),   # b2, 1 / (Qms Qp)
    ("LSsimBL", "passive_radiator", "Qp", {}, "Mpr", "Vrail"),   # b2
    ("LSsimBL", "passive_radiator", "Re", {}, "Vd", "r"),
    ("LSsimBL", "passive_radiator", "Re", dict(Vrail=2.0), "Xmax", None),
    ("LSsimBL", "passive_radiator", "r", {}, "Vd", "Xmax"),
    ("LSsimBL", "passive_radiator", "fb", dict(f=50.0), "Vd", "r"),   # plain f: N2, j W / Wb
    ("LSsimBL", "passive_radiator", "fp Mpr Qp r", {}, "fb", "Le"),
    ("LSsimQes", "passive_radiator", "D", {}, "Mmd", "Cms"),
    ("LSsimQes", "passive_radiator", "Cms", {}, "Mmd", "Qms"),
    ("LSsimQes", "passive_radiator", "Qes", {}, "Re", "Vab"),
    ("LSsimQes", "passive_radiator", "Vab", {}, "Qes", "fb"),
    ("LSsimQes", "passive_radiator", "fp", {}, "fb", "Le"),
    ("LSsimQes", "passive_radiator", "Mmd", {}, "Le", "Mpr"),
    ("LSsimQes", "passive_radiator", "Le", {}, "fp", "Mpr"),
    ("LSsimQes", "passive_radiator", "Mpr", {}, "Le", "Qp"),
    ("LSsimQes", "passive_radiator", "Qms", {}, "Qp", "Vrail"),  # a2, 1 / (Qts Qp)
    ("LSsimQes", "passive_radiator", "Qp", {}, "Mpr", "Vrail"),  # a2
    ("LSsimQes", "passive_radiator", "r", {}, "Vd", "Xmax"),
    ("LSsimQes", "passive_radiator", "fb", dict(f=50.0), "Vd", "r"),
]


def _row_id(row):
    cls, method, zeros, changes, _, _ = row
    extra = "-".join(f"{k}={v}" for k, v in changes.items())
    return f"{cls}-{method}-{zeros.replace(' ', '+')}" + (f"-{extra}" if extra else "")


def _zeros(cls, zeros):
    return {("Qes" if name == "BL" and cls == "LSsimQes" else name): 0.0 for name in zeros.split()}


def _delete(inst, *names):
    for name in names:
        delattr(inst, name)
    return inst


# Zero parameters that raise nothing, by what they do.
def _same_as_base(res, base, method):
    for x, y in zip(res, base):
        np.testing.assert_array_equal(x, y)


def _vmax_zero(res, base, method):
    assert res[8] == 0 and res[9] == 0                           # Vmax, Pe_max
    for i, (x, y) in enumerate(zip(res, base)):
        if i not in (8, 9):
            np.testing.assert_array_equal(x, y)


def _silent(res, base, method):
    # no drive: every curve but FR and Z is zero, FR is -inf, the rest unchanged
    z = 4 if method == "closed_back" else 5
    assert np.all(res[0] == -np.inf)
    for i in range(1, z):
        assert np.all(res[i] == 0)
    for x, y in zip(res[z:], base[z:]):
        np.testing.assert_array_equal(x, y)


def _lossless_suspension(res, base, method):
    # Qmc = Qtc = 0: Rms is +inf and Ud, Z go non-finite; the figures stay
    assert res[17] == np.inf and res[12] == 0
    assert not np.any(np.isfinite(res[2])) and not np.any(np.isfinite(res[4]))
    assert all(np.isfinite(res[i]) for i in (5, 6, 7, 10, 11, 13, 14, 15, 16, 18))


def _no_coil_resistance(res, base, method):
    # LSsimQes: the derived BL is 0 (a NumPy value), so Ud and what follows
    # from it are NaN instead of an error
    assert res[11] == 0
    assert not np.any(np.isfinite(res[2])) and not np.any(np.isfinite(res[0]))


def _no_port(res, base, method):
    # Sp = 0: Pv or Xpr non-finite, Lp NaN, the rest unchanged
    assert not np.any(np.isfinite(res[4]))
    changed = (4, 19) if method == "bass_reflex" else (4,)
    if method == "bass_reflex":
        assert np.isnan(res[19])
    for i, (x, y) in enumerate(zip(res, base)):
        if i not in changed:
            np.testing.assert_array_equal(x, y)


def _untuned_radiator(res, base, method):
    # fb = 0 with an array f: N2 and N3 are non-finite, and with them Xd,
    # Xpr and Z; Ud, p and FR stay finite
    for i in (3, 4, 5):
        assert not np.any(np.isfinite(res[i]))
    for i in (0, 1, 2):
        assert np.all(np.isfinite(res[i]))


EFFECTS = dict(Xmax=_vmax_zero, Vrail=_silent, Vd=_silent, Qms=_lossless_suspension,
               Re=_no_coil_resistance, Dp=_no_port, fb=_untuned_radiator)

SILENT_ZEROS = {
    ("LSsimBL", "closed_back"): dict(Xmax=None, Vrail=None, Vd=None, Qms=None, fb="unread",
                                     Dp="unread", Qp="unread", fp="unread", Mpr="unread"),
    ("LSsimQes", "closed_back"): dict(Xmax=None, Vrail=None, Vd=None, Qms=None, Re=None,
                                      fb="unread", Dp="unread", Qp="unread", fp="unread",
                                      Mpr="unread"),
    ("LSsimBL", "bass_reflex"): dict(Xmax=None, Vrail=None, Vd=None, Dp=None, fp="unread",
                                     Mpr="unread"),
    ("LSsimQes", "bass_reflex"): dict(Xmax=None, Vrail=None, Vd=None, Dp=None, Re=None,
                                      fp="unread", Mpr="unread"),
    ("LSsimBL", "passive_radiator"): dict(Xmax=None, Vrail=None, Vd=None, Dp=None, fb=None),
    ("LSsimQes", "passive_radiator"): dict(Xmax=None, Vrail=None, Vd=None, Dp=None, fb=None,
                                           Re=None),
}
SILENT = [(cls, method, name, EFFECTS[name] if kind is None else _same_as_base)
          for (cls, method), names in SILENT_ZEROS.items() for name, kind in names.items()]


def test_every_zero_parameter_is_classified():
    for (cls, method), silent in SILENT_ZEROS.items():
        raising = {row[2] for row in RAISES
                   if row[:2] == (cls, method) and " " not in row[2] and "f" not in row[3]}
        expected = {("Qes" if n == "BL" and cls == "LSsimQes" else n) for n in SCALARS}
        assert not raising & set(silent)
        assert raising | set(silent) == expected, (cls, method)


@pytest.mark.parametrize("row", RAISES, ids=[_row_id(r) for r in RAISES])
def test_zero_parameter_raises_at_its_step(ls_impl, ls_build, row):
    cls, method, zeros, changes, last_read, not_read = row
    build = lambda: ls_build(getattr(ls_impl, cls), **changes, **_zeros(cls, zeros))  # noqa: E731
    inst = build()
    names = [n for n in ("f",) + SCALARS if hasattr(inst, n)] + ["Qes"] * (cls == "LSsimQes")
    before = {n: getattr(inst, n) for n in names}
    with pytest.raises(ZeroDivisionError):
        getattr(inst, method)()
    assert all(getattr(inst, n) is v for n, v in before.items())   # left as it was
    # it fails after reading last_read ...
    with pytest.raises(AttributeError, match=f"'{last_read}'"):
        getattr(_delete(build(), last_read), method)()
    # ... and before reading not_read
    if not_read is not None:
        with pytest.raises(ZeroDivisionError):
            getattr(_delete(build(), not_read), method)()


@pytest.mark.parametrize("cls, method, name, effect", SILENT,
                         ids=[f"{c}-{m}-{n}" for c, m, n, _ in SILENT])
def test_zero_parameter_gives_infinities_or_nan(ls_impl, ls_build, cls, method, name, effect):
    base = getattr(ls_build(getattr(ls_impl, cls)), method)()
    res = getattr(ls_build(getattr(ls_impl, cls), **{name: 0.0}), method)()
    assert len(res) == len(base)
    effect(res, base, method)


@pytest.mark.parametrize("cls", ["LSsimBL", "LSsimQes"])
@pytest.mark.parametrize("changes", [
    dict(fb=0.0, f=np.float64(50.0)),
    dict(fb=np.float64(0.0), f=50.0),
], ids=["numpy-f", "numpy-fb"])
def test_numpy_value_in_j_W_over_Wb_does_not_raise(ls_build, cls, changes):
    # With a plain f and a plain fb, (j W) / Wb raises (see RAISES).  When
    # either is a NumPy scalar the quotient is a NumPy value: Xd, Xpr and Z
    # are non-finite and Ud is not.  (Only the module is asked: in the plain
    # Python model, 1j * np.float64(x) is a Python complex, so the model
    # raises here.)
    from app.calculations import loudspeaker

    res = ls_build(getattr(loudspeaker, cls), **changes).passive_radiator()
    assert np.isfinite(res[2])
    assert not np.isfinite(res[3]) and not np.isfinite(res[4]) and not np.isfinite(res[5])


@pytest.mark.parametrize("method", ["closed_back", "bass_reflex", "passive_radiator"])
@pytest.mark.parametrize("f, raises", [(50.0, True), (np.float64(50.0), False)],
                         ids=["plain-f", "numpy-f"])
def test_zero_coil_resistance_with_scalar_f(ls_build, method, f, raises):
    # LSsimQes with Re = 0: Wu1 is a plain zero, so the roll-off's
    # (j W) / Wu1 raises when W is plain and gives NaN when it is a NumPy
    # value.  (Module only, for the reason above.)
    from app.calculations import loudspeaker

    inst = ls_build(loudspeaker.LSsimQes, Re=0.0, f=f)
    if raises:
        with pytest.raises(ZeroDivisionError):
            getattr(inst, method)()
    else:
        res = getattr(inst, method)()
        assert res[11] == 0 and not np.isfinite(res[2])


@pytest.mark.parametrize("key", list(READ_ORDER), ids="-".join)
def test_attributes_are_first_read_in_order_of_evaluation(ls_impl, ls_build, key):
    cls, method = key
    order = READ_ORDER[key]
    for i, name in enumerate(order):
        # with this attribute and every later one missing, the error names it
        inst = _delete(ls_build(getattr(ls_impl, cls)), *order[i:])
        with pytest.raises(AttributeError, match=f"'{name}'"):
            getattr(inst, method)()
    unread = set(SCALARS) - set(order) - {"BL", "Qes"}
    inst = _delete(ls_build(getattr(ls_impl, cls)), *unread)
    assert len(getattr(inst, method)()) == (19 if method == "closed_back" else 20)


def test_read_order_of_the_model():
    # the tables above, checked against the NumPy model's own reads
    import numpy_reference

    for (cls, method), order in READ_ORDER.items():
        reads = []

        class Traced(getattr(numpy_reference, cls)):
            def __getattribute__(self, name):
                if name in object.__getattribute__(self, "__dict__") and name not in reads:
                    reads.append(name)
                return object.__getattribute__(self, name)

        params = dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0,
                      Vab=30.0, Re=6.0, Le=0.5, r=1.0, f=np.array([50.0]), fb=30.0, Dp=200.0,
                      Qp=10.0, fp=20.0, Mpr=100.0)
        params["BL" if cls == "LSsimBL" else "Qes"] = 0.8
        getattr(Traced(**params), method)()
        assert reads == order, (cls, method)
