// The chart a plotter draws: the canvas, the figure with its x-range, the
// column sources, both curves' lines and the dashed excursion limits, the
// legend, and the embedding as Bokeh's (script, div) pair.
#include "duograph/chart.hpp"

#include <initializer_list>

#include "duograph/plotter.hpp"
#include "duograph/python_calls.hpp"

namespace duograph {
namespace {

// Keyword values shared by every line of the chart.
struct LineStyle {
    // Each value is made once per style; a failed allocation leaves a null Ref, so the caller
    // builds the style and tests it through operator bool before handing any field to Bokeh as a
    // keyword.
    Ref width = new_int(2);
    Ref alpha = new_float(0.8);
    Ref muted_alpha = new_float(0.1);
    explicit operator bool() const { return width && alpha && muted_alpha; }
};

// Bokeh's (script, div) pair for build_figure(**options).
PyObject* embed(PyObject* self, std::initializer_list<Keyword> options) {
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    // build_figure is called as a method of self, with `options` as its keywords: plotter() passes
    // none and plotter_x() passes include_xmax=True.
    Ref figure = call_method(self, st->str.build_figure, {}, options);
    if (!figure) {
        return nullptr;
    }
    // The pair from Bokeh's components(figure) is a new reference, handed to the caller as the
    // return value; a failed call gives nullptr.
    return call(st->components, {figure.get()}).release();
}

}  // namespace

// Every failure returns an empty Ref, with the Python error left set, and the caller tests it
// before using the figure.
Ref line_figure(State& st, PyObject* title, PyObject* x_label, PyObject* y_label, PyObject* width, PyObject* height,
                PyObject* x_type) {
    const Strings& s = st.str;
    // Tools and sizing mode are fixed by the module's strings, while title, labels, size and axis
    // type come from the caller.
    Ref figure = call(st.figure, {},
                      {{s.title, title},
                       {s.x_axis_label, x_label},
                       {s.y_axis_label, y_label},
                       {s.tools, s.tool_set},
                       {s.sizing_mode, s.stretch_width},
                       {s.width, width},
                       {s.height, height},
                       {s.x_axis_type, x_type}});
    if (!figure) {
        return {};
    }
    // Bokeh's figure.grid is a splattable list, so this one attribute set reaches every grid of
    // the figure.
    Ref grids = attr(figure.get(), s.grid);
    Ref alpha = new_float(0.3);
    if (!grids || !alpha || api<PyObject_SetAttr>(grids.get(), s.grid_line_alpha, alpha.get()) < 0) {
        return {};
    }
    // The comparison gives -1 on error, so it is tested before it is used as a boolean; any object
    // equal to the string s.log counts as logarithmic.
    const int is_log = api<PyObject_RichCompareBool>(x_type, s.log, Py_EQ);
    if (is_log < 0) {
        return {};
    }
    if (is_log) {
        // Only a logarithmic x-axis gets a NumeralTickFormatter, which replaces Bokeh's default
        // log-axis tick labels.
        Ref formatter = call(st.NumeralTickFormatter, {}, {{s.format, s.thousands}});
        Ref axes = attr(figure.get(), s.xaxis);
        if (!formatter || !axes || api<PyObject_SetAttr>(axes.get(), s.formatter, formatter.get()) < 0) {
            return {};
        }
    }
    return figure;
}

// _make_figure(): the instance's canvas, with its name, its sizing mode and
// the x-range fixed to the resolved one.
PyObject* plotter_make_figure(PyObject* self, PyObject*) {
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    // All six attributes are read first and then covered by one check, so any failed read returns
    // nullptr before line_figure runs.
    Ref title = attr(self, s.title);
    Ref x_label = attr(self, s.x_label);
    Ref y_label = attr(self, s.y_label);
    Ref width = attr(self, s.width);
    Ref height = attr(self, s.height);
    Ref x_type = attr(self, s.x_type);
    if (!title || !x_label || !y_label || !width || !height || !x_type) {
        return nullptr;
    }
    Ref figure = line_figure(*st, title.get(), x_label.get(), y_label.get(), width.get(), height.get(), x_type.get());
    if (!figure) {
        return nullptr;
    }
    Ref plot_name = attr(self, s.plot_name);
    if (!plot_name || api<PyObject_SetAttr>(figure.get(), s.name, plot_name.get()) < 0) {
        return nullptr;
    }
    // This replaces the stretch_width that line_figure passed, so the instance's own sizing mode
    // is the one kept.
    Ref sizing_mode = attr(self, s.sizing_mode);
    if (!sizing_mode || api<PyObject_SetAttr>(figure.get(), s.sizing_mode, sizing_mode.get()) < 0) {
        return nullptr;
    }
    Ref x_range = attr(self, s.x_range);
    if (!x_range) {
        return nullptr;
    }
    // x_range is read by index, so any sequence with at least two items works: for example (20,
    // 20000) gives Range1d(20, 20000), which replaces the figure's automatic range.
    Ref start = item(x_range.get(), 0);
    Ref end = item(x_range.get(), 1);
    if (!start || !end) {
        return nullptr;
    }
    Ref range = call(st->Range1d, {start.get(), end.get()});
    if (!range || api<PyObject_SetAttr>(figure.get(), s.x_range, range.get()) < 0) {
        return nullptr;
    }
    return figure.release();
}

// _make_sources(): (source 1, source 2).  Source 1 also carries curve 2's
// hover values on curve 1's grid, which is what the tooltip reads.
PyObject* plotter_make_sources(PyObject* self, PyObject*) {
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    // Builds one ColumnDataSource from column name to values in the order given; a null value,
    // left by a failed read, ends the build with an empty Ref.
    auto source = [&](std::initializer_list<Keyword> columns) -> Ref {
        Ref data = Ref::steal(api<PyDict_New>());
        if (!data) {
            return {};
        }
        for (const auto& [column, values] : columns) {
            if (values == nullptr || api<PyDict_SetItem>(data.get(), column, values) < 0) {
                return {};
            }
        }
        return call(st->ColumnDataSource, {}, {{s.data, data.get()}});
    };

    Ref x1 = attr(self, s.x1);
    Ref y1 = attr(self, s.y1);
    // The hover values are computed only when both reads succeeded; otherwise hover stays empty,
    // so this one check covers x1, y1 and hover.
    Ref hover = x1 && y1 ? call_method(self, s.interpolate_y2_for_hover, {}) : Ref{};
    if (!hover) {
        return nullptr;
    }
    Ref first = source({{s.x, x1.get()}, {s.y1, y1.get()}, {s.y2_hover, hover.get()}});
    if (!first) {
        return nullptr;
    }
    Ref x2 = attr(self, s.x2);
    Ref y2 = attr(self, s.y2);
    if (!x2 || !y2) {
        return nullptr;
    }
    Ref second = source({{s.x, x2.get()}, {s.y2, y2.get()}});
    if (!second) {
        return nullptr;
    }
    // PyTuple_Pack takes its own references to both sources; `first` and `second` drop theirs on
    // return. The count is written as Py_ssize_t because the call is variadic.
    return api<PyTuple_Pack>(Py_ssize_t{2}, first.get(), second.get());
}

// _add_speaker_lines(plot_figure): both curves, each from its own source,
// and the hover tool on curve 1's line.
PyObject* plotter_add_speaker_lines(PyObject* self, PyObject* args, PyObject* kwargs) {
    // PyArg_ParseTupleAndKeywords takes a non-const char* array. The parsed `figure` is a borrowed
    // reference, which is why the return borrows it again.
    static char* keywords[] = {const_cast<char*>("plot_figure"), nullptr};
    PyObject* figure;
    if (!api<PyArg_ParseTupleAndKeywords>(args, kwargs, "O:_add_speaker_lines", keywords, &figure)) {
        return nullptr;
    }
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    Ref sources = call_method(self, s.make_sources, {});
    Ref source_1, source_2;
    if (!sources || !unpack_pair(sources.get(), source_1, source_2)) {
        return nullptr;
    }
    const LineStyle style;
    // Palette entries 0 and 1 colour the curves; entries 2 and 3 are kept for the excursion-limit
    // lines.
    Ref color_1 = item(st->palette, 0);
    Ref color_2 = item(st->palette, 1);
    Ref legend_1 = attr(self, s.legend_label_1);
    Ref legend_2 = attr(self, s.legend_label_2);
    Ref line = attr(figure, s.line);
    if (!style || !color_1 || !color_2 || !legend_1 || !legend_2 || !line) {
        return nullptr;
    }
    // One curve: the column `y` of `source` against its x, in `color`, with
    // `legend` as its entry; muted to the same colour, faint.
    auto draw = [&](PyObject* y, const Ref& source, const Ref& legend, const Ref& color) {
        // Both `x` and `y` are column names of `source`, so each line plots that source's columns;
        // the muted state keeps the same colour at muted_alpha.
        return call(line.get(), {},
                    {{s.x, s.x},
                     {s.y, y},
                     {s.source, source.get()},
                     {s.legend_label, legend.get()},
                     {s.line_width, style.width.get()},
                     {s.color, color.get()},
                     {s.alpha, style.alpha.get()},
                     {s.muted_color, color.get()},
                     {s.muted_alpha, style.muted_alpha.get()}});
    };
    Ref renderer_1 = draw(s.y1, source_1, legend_1, color_1);
    if (!renderer_1) {
        return nullptr;
    }
    Ref renderer_2 = draw(s.y2, source_2, legend_2, color_2);
    if (!renderer_2) {
        return nullptr;
    }
    // The hover tool is attached to curve 1's renderer only: its tooltip reads y2_hover, which
    // exists only in source 1.
    Ref hover = call_method(self, s.make_hover_tool, {renderer_1.get()});
    if (!hover || !call_method(figure, s.add_tools, {hover.get()})) {
        return nullptr;
    }
    return Ref::borrow(figure).release();
}

// _add_xmax_lines(plot_figure): a dashed horizontal line across the whole
// x-range at each excursion limit that is set.
PyObject* plotter_add_xmax_lines(PyObject* self, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("plot_figure"), nullptr};
    PyObject* figure;
    if (!api<PyArg_ParseTupleAndKeywords>(args, kwargs, "O:_add_xmax_lines", keywords, &figure)) {
        return nullptr;
    }
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    Ref x_range = attr(self, s.x_range);
    // The x-range becomes a two-element float array (start, end); with a level such as 3.5 and
    // np.full(2, 3.5) as y, each limit line runs from (start, 3.5) to (end, 3.5).
    Ref xs = x_range ? call_method(st->np, s.asarray, {x_range.get()}, {{s.dtype, float_type()}}) : Ref{};
    Ref two = new_int(2);
    const LineStyle style;
    if (!xs || !two || !style) {
        return nullptr;
    }
    struct Limit {
        PyObject* attribute;
        PyObject* entry;
        Py_ssize_t palette_index;
    };
    // Each limit has its own attribute, legend entry and palette index (2 for Xmax1, 3 for Xmax2).
    for (const Limit& limit : {Limit{s.Xmax1, s.xmax_1_entry, 2}, Limit{s.Xmax2, s.xmax_2_entry, 3}}) {
        Ref level = attr(self, limit.attribute);
        if (!level) {
            return nullptr;
        }
        // A limit set to None is skipped without error, so one or neither line may be drawn.
        if (level.get() == Py_None) {
            continue;
        }
        Ref ys = call_method(st->np, s.full, {two.get(), level.get()}, {{s.dtype, float_type()}});
        Ref color = item(st->palette, limit.palette_index);
        if (!ys || !color) {
            return nullptr;
        }
        Ref renderer = call_method(figure, s.line, {},
                                   {{s.x, xs.get()},
                                    {s.y, ys.get()},
                                    {s.legend_label, limit.entry},
                                    {s.line_width, style.width.get()},
                                    {s.line_dash, s.dashed},
                                    {s.color, color.get()},
                                    {s.alpha, style.alpha.get()},
                                    {s.muted_color, color.get()},
                                    {s.muted_alpha, style.muted_alpha.get()}});
        if (!renderer) {
            return nullptr;
        }
    }
    return Ref::borrow(figure).release();
}

// _finish_figure(plot_figure), static: legend at the bottom right, muting a
// curve on click; a figure without legend entries is left as it is.
PyObject* plotter_finish_figure(PyObject* module, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("plot_figure"), nullptr};
    PyObject* figure;
    if (!api<PyArg_ParseTupleAndKeywords>(args, kwargs, "O:_finish_figure", keywords, &figure)) {
        return nullptr;
    }
    // As a static method this entry receives the module and not an instance, so the strings come
    // from module_state instead of state_of.
    const Strings& s = module_state(module).str;
    Ref legends = attr(figure, s.legend);
    if (!legends) {
        return nullptr;
    }
    // Bokeh's legend list is false when empty, so a figure with no legend entries is returned
    // unchanged.
    const int has_legend = api<PyObject_IsTrue>(legends.get());
    if (has_legend < 0) {
        return nullptr;
    }
    if (has_legend) {
        if (api<PyObject_SetAttr>(legends.get(), s.location, s.bottom_right) < 0 ||
            api<PyObject_SetAttr>(legends.get(), s.click_policy, s.mute) < 0) {
            return nullptr;
        }
    }
    return Ref::borrow(figure).release();
}

// build_figure(include_xmax=False): a new, finished figure.
PyObject* plotter_build_figure(PyObject* self, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {const_cast<char*>("include_xmax"), nullptr};
    // The default is borrowed and stays False unless the caller passes include_xmax.
    PyObject* include_xmax = Py_False;
    if (!api<PyArg_ParseTupleAndKeywords>(args, kwargs, "|O:build_figure", keywords, &include_xmax)) {
        return nullptr;
    }
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    const Strings& s = st->str;
    Ref figure = call_method(self, s.make_figure, {});
    if (!figure) {
        return nullptr;
    }
    // Each step's return value replaces `figure`, so whatever object a step returns is what the
    // next step receives; the assignment releases the previous reference.
    figure = call_method(self, s.add_speaker_lines, {figure.get()});
    if (!figure) {
        return nullptr;
    }
    // Any true value enables the limit lines, not only True: for example, 1 draws them and 0 does
    // not.
    const int with_limits = api<PyObject_IsTrue>(include_xmax);
    if (with_limits < 0) {
        return nullptr;
    }
    if (with_limits) {
        figure = call_method(self, s.add_xmax_lines, {figure.get()});
        if (!figure) {
            return nullptr;
        }
    }
    // finish_figure's result is returned directly; its failure gives nullptr, like every earlier
    // step.
    return call_method(self, s.finish_figure, {figure.get()}).release();
}

// plotter(): the two curves.
PyObject* plotter_plotter(PyObject* self, PyObject*) { return embed(self, {}); }

// plotter_x(): the two curves and the excursion-limit lines.
PyObject* plotter_plotter_x(PyObject* self, PyObject*) {
    State* st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    // Py_True is passed borrowed as the keyword value; embed's call_method holds it only for the
    // duration of the call.
    return embed(self, {{st->str.include_xmax, Py_True}});
}

}  // namespace duograph
