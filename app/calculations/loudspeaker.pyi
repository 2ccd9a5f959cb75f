"""Type stub for the extension module app.calculations.loudspeaker.

Units at the interface: Xmax mm, Vrail V (peak), Vd V (RMS), D mm, Mmd g,
Cms um/N, Qms -, Vab litres, BL T*m, Qes -, Re ohm, Le mH, r m, f Hz, fb Hz,
Dp mm, Qp -, fp Hz, Mpr g.
"""

from typing import Any, TypeAlias, overload

import numpy as np
import numpy.typing as npt

_Real: TypeAlias = float | int | np.floating[Any] | np.integer[Any]
_Freq: TypeAlias = npt.NDArray[np.floating[Any] | np.integer[Any]] | float | int | np.floating[Any]
_Curve: TypeAlias = npt.NDArray[np.complex128] | complex
_Level: TypeAlias = npt.NDArray[np.float64] | float

# closed_back(): FR, p, Ud, Xd, Z, Vas, fs, fc, Vmax, Pe_max, eta,
#                Qes (LSsimBL) or BL (LSsimQes), Qts, BLre, EPB, SEN, Mms, Rms, Sd
_ClosedBox: TypeAlias = tuple[
    _Level, _Curve, _Curve, _Curve, _Curve,
    float, float, float, float, float, float, float, float, float, float, float, float, float, float,
]
# bass_reflex(): FR, p, Ud, Xd, Pv, Z, Vas, fs, Vmax, Pe_max, eta, Qes|BL, Qts, BLre, EPB,
#                SEN, Mms, Rms, Sd, Lp
# passive_radiator(): the same with Xpr in place of Pv and Cpr in place of Lp
_Vented: TypeAlias = tuple[
    _Level, _Curve, _Curve, _Curve, _Curve, _Curve,
    float, float, float, float, float, float, float, float, float, float, float, float, float, float,
]

class LSsimBL:
    Xmax: Any
    Vrail: Any
    Vd: Any
    D: Any
    Mmd: Any
    Cms: Any
    Qms: Any
    Vab: Any
    BL: Any
    Re: Any
    Le: Any
    r: Any
    f: Any
    fb: Any
    Dp: Any
    Qp: Any
    fp: Any
    Mpr: Any
    def __init__(
        self,
        Xmax: _Real,
        Vrail: _Real,
        Vd: _Real,
        D: _Real,
        Mmd: _Real,
        Cms: _Real,
        Qms: _Real,
        Vab: _Real,
        BL: _Real,
        Re: _Real,
        Le: _Real,
        r: _Real,
        f: _Freq,
        fb: _Real,
        Dp: _Real,
        Qp: _Real,
        fp: _Real,
        Mpr: _Real,
    ) -> None: ...
    def closed_back(self) -> _ClosedBox: ...
    def bass_reflex(self) -> _Vented: ...
    def passive_radiator(self) -> _Vented: ...

class LSsimQes:
    Xmax: Any
    Vrail: Any
    Vd: Any
    D: Any
    Mmd: Any
    Cms: Any
    Qms: Any
    Vab: Any
    Qes: Any
    Re: Any
    Le: Any
    r: Any
    f: Any
    fb: Any
    Dp: Any
    Qp: Any
    fp: Any
    Mpr: Any
    def __init__(
        self,
        Xmax: _Real,
        Vrail: _Real,
        Vd: _Real,
        D: _Real,
        Mmd: _Real,
        Cms: _Real,
        Qms: _Real,
        Vab: _Real,
        Qes: _Real,
        Re: _Real,
        Le: _Real,
        r: _Real,
        f: _Freq,
        fb: _Real,
        Dp: _Real,
        Qp: _Real,
        fp: _Real,
        Mpr: _Real,
    ) -> None: ...
    def closed_back(self) -> _ClosedBox: ...
    def bass_reflex(self) -> _Vented: ...
    def passive_radiator(self) -> _Vented: ...
