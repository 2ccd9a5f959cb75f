import numpy as np
import pytest


# ---------------------------------------------------------------------------
# loudspeaker fixtures
# ---------------------------------------------------------------------------

@pytest.fixture(params=["reference", "module"])
def ls_impl(request):
    """Either implementation of LSsimBL / LSsimQes: the plain NumPy model in
    tests/numpy_reference.py or the extension module."""
    if request.param == "reference":
        import numpy_reference as impl
    else:
        from app.calculations import loudspeaker as impl
    return impl


@pytest.fixture
def ls_woofer():
    """Keyword arguments of a 170 mm woofer (Qts about 0.78, so Vmax is
    finite), a 30 litre box tuned to 30 Hz, a 200 mm radiator resonating at
    20 Hz in free air, no rail limit, over 10 Hz to 2 kHz."""
    return dict(Xmax=5.0, Vrail=20.0, Vd=2.83, D=170.0, Mmd=30.0, Cms=1000.0, Qms=4.0,
                Vab=30.0, BL=6.0, Re=6.0, Le=0.5, r=1.0, f=np.geomspace(10.0, 2000.0, 25),
                fb=30.0, Dp=200.0, Qp=10.0, fp=20.0, Mpr=100.0)


@pytest.fixture
def ls_build(ls_woofer):
    """ls_build(cls, **changes): an instance of cls for ls_woofer with the
    given changes; an LSsimQes gets Qes = 0.973404 (the woofer's) in place of
    BL unless Qes is given."""
    def build(cls, **changes):
        kwargs = dict(ls_woofer)
        if cls.__name__ == "LSsimQes":
            del kwargs["BL"]
            kwargs["Qes"] = 0.973404
        kwargs.update(changes)
        return cls(**kwargs)
    return build


@pytest.fixture
def ls_shown():
    """ls_shown(value, "86.414"): value rounds to the digits shown."""
    def check(value, shown):
        decimals = len(shown.split(".")[1]) if "." in shown else 0
        half_unit = 0.5 * 10.0**-decimals
        assert abs(float(value) - float(shown)) <= half_unit * (1 + 1e-9), (value, shown)
    return check
