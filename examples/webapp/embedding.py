"""A Bokeh figure embedded in the page only when the page asks for it.

Building a figure's (script, div) is most of a page's time; the JSON route
of the live redraws sends a chart's curves or the map's ``json_item``
instead, so the charts and the map keep their figure and embed it lazily.
"""

from __future__ import annotations

from functools import cached_property

from bokeh.embed import components


class Embedded:
    """Mixin of a view with a ``figure``: its (script, div), built once."""

    @cached_property
    def _embedded(self) -> tuple[str, str]:
        return components(self.figure)

    @property
    def script(self) -> str:
        return self._embedded[0]

    @property
    def div(self) -> str:
        return self._embedded[1]
