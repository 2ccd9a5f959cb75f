"""The page's data, computed once from a normalised form: what the page
renders and what the live answer (``webapp.live``) sends.

    compute(submitted)   validation, both simulations, the charts' curves,
                         the figures table and the box map
    context(data)        the template variables that follow from them

Both the page and the live answer go through these two functions, so the
live page and a fresh load of its address show the same figures.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from urllib.parse import urlencode

from . import boxmap, boxsearch, chain_form, charts, form, guard, simulation


@dataclass
class PageData:
    submitted: dict[str, str]  # the normalised form
    checked: form.Validated
    results: list[simulation.Result] = field(default_factory=list)
    charts: list[charts.Chart] = field(default_factory=list)
    table: list[dict] = field(default_factory=list)
    box_map: boxmap.MapView | None = None

    @property
    def errors(self) -> dict[str, str]:
        return self.checked.errors


def compute(submitted: dict[str, str], *, with_map: bool = True,
            map_drawn: bool = True) -> PageData:
    """Everything the page shows for a normalised form.  Without `with_map`
    the box map is not simulated (the live answer leaves it out when none of
    its inputs changed); without `map_drawn` its figure is drawn only when
    asked for (the live answer sends the map's data to a page that has one).
    The charts' Bokeh figures are built only when the page embeds them
    (``charts.Chart``)."""
    data = PageData(submitted, form.validate(submitted))
    checked = data.checked
    if not checked.errors:
        for design in checked.designs:
            # The parameter set passed the form's checks but the simulation
            # still failed: report it at the box choice.
            with guard.reported(checked.errors, f"{design.key}_box", guard.SIMULATION_FAILED):
                data.results.append(simulation.simulate(design))
    if not checked.errors:
        with guard.reported(checked.errors, "x_label", guard.CHARTS_FAILED):
            data.charts = charts.make_charts(data.results, checked.texts)
            data.table = charts.figure_table(data.results)
    if not checked.errors and with_map:
        with guard.reported(checked.errors, "map_vab_from", guard.MAP_FAILED):
            make = boxmap.make_map if map_drawn else boxmap.map_view
            data.box_map = make(checked.designs[0], checked.map | checked.search)
    return data


def context(data: PageData) -> dict:
    """The template variables of the page and of its partials."""
    submitted, results, box_map = data.submitted, data.results, data.box_map
    return dict(
        form=submitted,
        errors=data.errors,
        designs=form.DESIGNS,
        design_names={d.key: d.name for d in data.checked.designs},
        fields=form.FIELDS,
        warnings=data.checked.warnings,
        entries=form.ENTRIES,
        entry_rows=form.ENTRY_ROWS,
        datasheet_fields=form.DATASHEET_FIELDS,
        model_air=form.datasheet.MODEL_AIR,
        groups=form.GROUPS,
        box_types=form.BOX_TYPES,
        chart_kinds=form.CHARTS,
        charts=data.charts,
        table=data.table,
        vent_omitted=bool(results) and any(r.vent is None for r in results),
        port_omitted=bool(results) and not all(r.port for r in results),
        map_fields=form.MAP_FIELDS,
        box_map=data.box_map,
        peak_mark=boxmap.PEAK_MARK,
        search_fields=form.SEARCH_FIELDS,
        map_colours=form.MAP_COLOURS,
        map_goals=form.MAP_GOALS,
        best_table=(boxsearch.table(box_map.search, submitted, boxmap._field_text)
                    if box_map is not None and box_map.search is not None else None),
        drive_powers={d: form.drive_power(submitted, d) for d in form.DESIGNS},
        radiator_notes={d: form.radiator_tuning_note(submitted, d) for d in form.DESIGNS},
        export_query=urlencode(submitted),
        chain_choices=chain_form.CHOICES,
        chain_fields=chain_form.NUMBERS,
        chain_unused=chain_form.unused_fields(submitted, form.DESIGNS),
        chain_read_with={f.name: chain_form.read_with(f) for f in chain_form.NUMBERS},
        chain_notes=charts.chain_notes(results) if data.charts else [],
        design_a_box=submitted.get("a_box", "closed"),
    )
