// BokehJS writes each renderer's place on its canvas into a style element
// of the renderer's own at every paint, mostly the very text the element
// holds.  Each such write makes the browser discard that chart's
// computed styles, which BokehJS reads back at once (its CSS variables):
// several forced style recalculations per chart and paint, about half the
// time of a repaint of the eight charts.  A style element given the text it
// already holds is left as it is; any other text is written as before.
(function () {
  "use strict";
  var text = Object.getOwnPropertyDescriptor(Node.prototype, "textContent");
  if (!window.HTMLStyleElement || !text || !text.get || !text.set) return;
  Object.defineProperty(HTMLStyleElement.prototype, "textContent", {
    configurable: true,
    enumerable: text.enumerable,
    get: text.get,
    set: function (value) {
      if (text.get.call(this) !== value) text.set.call(this, value);
    }
  });
})();

// Dim the inputs that the chosen box type of a design does not read.
(function () {
  "use strict";
  function update(select) {
    var design = select.getAttribute("data-design");
    document.querySelectorAll("tr[data-boxes]").forEach(function (row) {
      var used = row.getAttribute("data-boxes").split(" ").indexOf(select.value) >= 0;
      var cell = row.querySelector("td[data-design='" + design + "']");
      if (cell) cell.classList.toggle("unused", !used);
    });
  }
  document.querySelectorAll("select.box-type").forEach(function (select) {
    select.addEventListener("change", function () { update(select); });
  });
})();

// Dim the signal chain's numbers that a design's filters and space, as
// chosen, do not read: each such cell names the list that decides it
// (data-read-by) and the list's choices that read it (data-read-with).
(function () {
  "use strict";
  document.querySelectorAll("td[data-read-by]").forEach(function (cell) {
    var select = document.getElementById(cell.getAttribute("data-read-by"));
    if (!select) return;
    var choices = cell.getAttribute("data-read-with").split(" ");
    select.addEventListener("change", function () {
      cell.classList.toggle("unused", choices.indexOf(select.value) < 0);
    });
  });
})();

// The box map: a click on a cell loads that box into design A and submits
// the form.  The cells' data source is found by its name through BokehJS's
// document API once the map's document exists (BokehJS builds documents
// after the page has loaded); its selection changes on a click.  Code that
// embeds a new map later calls window.attachBoxMapClick() once more.
(function () {
  "use strict";
  var form = document.getElementById("designs-form");
  if (!form) return;
  var attached = [];
  function load(source, i) {
    document.getElementById("a_Vab").value = source.data.vab_text[i];
    if (source.data.fb_text[i] !== "") document.getElementById("a_fb").value = source.data.fb_text[i];
    form.requestSubmit();
  }
  function attach() {
    if (window.Bokeh === undefined) return false;
    for (var k = 0; k < Bokeh.documents.length; k++) {
      var doc = Bokeh.documents[k];
      var source = doc.get_model_by_name("map-cells-source");
      if (source && attached.indexOf(source) < 0) {
        attached.push(source);
        doc.on_change(function (event) {
          if (event.model === source.selected && event.attr === "indices"
              && source.selected.indices.length > 0) {
            load(source, source.selected.indices[0]);
          }
        });
        return true;
      }
    }
    return false;
  }
  function wait(tries) {  // 20 s at most, for a slow machine
    if (!attach() && tries < 400) setTimeout(function () { wait(tries + 1); }, 50);
  }
  window.attachBoxMapClick = function () { wait(0); };
  if (document.getElementById("chart-map")) wait(0);
  // A live redraw embeds a new map document: its cells' source is new too.
  document.addEventListener("live:map-embedded", function () { attach(); });
})();

// Dim the inputs that the chosen driver entry of a design does not read:
// Mmd and BL for a datasheet, the datasheet's set for the module's own.
(function () {
  "use strict";
  document.querySelectorAll("select.entry-type").forEach(function (select) {
    select.addEventListener("change", function () {
      var design = select.getAttribute("data-design");
      document.querySelectorAll("tr[data-entry]").forEach(function (row) {
        var cell = row.querySelector("td[data-design='" + design + "']");
        if (cell) cell.toggleAttribute("data-off-entry", row.getAttribute("data-entry") !== select.value);
      });
    });
  });
})();

// Live redraws: a numeric field's new value redraws the charts, the figures
// table, the box map and the figures stated in text, in place, from the
// page's JSON route (the same validation and simulation as the page).  The
// address follows every drawing (history.replaceState), so a reload shows
// what is drawn.  One request is in flight at a time, with only the latest
// form waiting; an answer that is no longer the latest is dropped.  A text
// field or a list's choice (box type, entry, filters, space, the map's
// colour and goal) changes what the charts are: it is drawn by the form's
// submit, and a numeric change after it loads the page of the whole form.
(function () {
  "use strict";
  var form = document.getElementById("designs-form");
  // A page written to a file (--write-page) has no server to ask.
  if (!form || location.protocol === "file:" || !window.fetch || !window.Bokeh
      || !window.history.replaceState) return;
  var status = document.getElementById("live-status");
  var ROUTE = "/page.json";
  // Fields the box map reads: design A's and the map's own grid and search,
  // but not design A's filters and radiation space (the map is of the
  // driver in its boxes alone, without filters, in half space).
  var NOT_MAPPED = /^a_(hp|lt|baffle|room)_/;
  function readByMap(name) {
    return (name.indexOf("a_") === 0 && !NOT_MAPPED.test(name)) || name.indexOf("map_") === 0;
  }

  var sequence = 0;       // number of the latest form asked for
  var inFlight = false;   // a request is on its way
  var waiting = null;     // the latest form not yet sent: {query, seq, map}
  var mapDirty = false;   // a field the map reads changed since the map was drawn
  var mapChanged = 0;     // number of the first form holding the latest such change
  var drawnRanges = {};   // chart name -> the x-range of the last answer drawn

  function say(text, bad) {
    if (!status) return;
    status.textContent = text;
    status.classList.toggle("bad", !!bad);
  }

  function query() {
    return new URLSearchParams(new FormData(form)).toString();
  }

  // (The browser's own decoder where it has one: a redraw runs this page's
  // code cold, just after a load, where a loop over every byte is slow.)
  function decode(text) {
    if (Uint8Array.fromBase64) return new Float64Array(Uint8Array.fromBase64(text).buffer);
    var bytes = atob(text), n = bytes.length, buffer = new Uint8Array(n);
    for (var i = 0; i < n; i++) buffer[i] = bytes.charCodeAt(i);
    return new Float64Array(buffer.buffer);  // little-endian, as every browser's platform is
  }

  // A chart's figure: the root of its own document, found by its name
  // among the documents' roots (a search of every model of every document
  // cost more than setting a chart's data).
  function plotByName(name) {
    var docs = Bokeh.documents;
    for (var i = 0; i < docs.length; i++) {
      var roots = docs[i].roots();
      for (var k = 0; k < roots.length; k++) if (roots[k].name === name) return roots[k];
    }
    return null;
  }

  function chartNames() {
    return Array.prototype.map.call(document.querySelectorAll(".charts .chart"),
                                    function (el) { return el.id; });
  }

  function showErrors(errors) {
    form.querySelectorAll("[aria-invalid='true']").forEach(function (input) {
      if (!(input.name in errors)) {
        input.removeAttribute("aria-invalid");
        input.removeAttribute("aria-describedby");
        var old = document.getElementById(input.name + "-error");
        if (old) old.remove();
      }
    });
    var unplaced = [];
    Object.keys(errors).forEach(function (name) {
      var input = document.getElementById(name);
      if (!input) { unplaced.push(errors[name]); return; }
      var span = fieldNote(input, "error", errors[name]);
      input.setAttribute("aria-invalid", "true");
      input.setAttribute("aria-describedby", span.id);
    });
    if (Object.keys(errors).length) {
      say("Not drawn: " + (unplaced.length ? unplaced.join(" ") : "correct the field marked; the charts show the last valid values."), true);
    }
  }

  // A field's message or warning in the field's cell, as the page prints
  // it: the span "<name>-<kind>" of class <kind>, made when missing.
  function fieldNote(input, kind, text) {
    var span = document.getElementById(input.name + "-" + kind);
    if (!span) {
      span = document.createElement("span");
      span.className = kind;
      span.id = input.name + "-" + kind;
      input.parentNode.appendChild(span);
    }
    span.textContent = text;
    return span;
  }

  // The plausibility warnings beside the fields, as the page prints them
  // (after the field's error message, in the field's cell).
  function showWarnings(warnings) {
    form.querySelectorAll(".warning").forEach(function (span) {
      if (!(span.id.replace(/-warning$/, "") in warnings)) span.remove();
    });
    Object.keys(warnings).forEach(function (name) {
      var input = document.getElementById(name);
      if (input) fieldNote(input, "warning", warnings[name]);
    });
  }

  // A data source's columns from the answer: an index into its arrays, a
  // multi-line's arrays ({ragged: [indices]}), or a list as it is.
  function columnsOf(columns, arrays) {
    var data = {};
    Object.keys(columns).forEach(function (column) {
      var v = columns[column];
      data[column] = typeof v === "number" ? arrays[v]
        : (v !== null && v.ragged ? v.ragged.map(function (k) { return arrays[k]; }) : v);
    });
    return data;
  }

  // Whether two columns (numbers, texts, or a multi-line's arrays) hold the
  // same values; NaN is the same as NaN.
  function same(a, b) {
    if (a === b) return true;
    if (a == null || b == null || typeof a !== "object" || typeof b !== "object"
        || a.length !== b.length) return Object.is(a, b);
    var i, n = a.length;
    if (ArrayBuffer.isView(a) && ArrayBuffer.isView(b)) {
      // Numbers, in a plain loop: a call per element costs more in code
      // the browser has not compiled yet (a redraw just after a load).
      for (i = 0; i < n; i++) {
        var x = a[i], y = b[i];
        if (x !== y && (x === x || y === y)) return false;
      }
      return true;
    }
    for (i = 0; i < n; i++) if (!same(a[i], b[i])) return false;
    return true;
  }

  // New columns into a data source, set without a change event of the
  // source; its renderers are told through the source's streaming signal,
  // which makes them take the source's data afresh (the way BokehJS itself
  // updates them after a stream).  BokehJS rebuilds a legend's items,
  // canvases and all, on any change of a model the items reach, the
  // renderers' sources included; that cost more than redrawing the curves,
  // and a legend does not show the data.
  function setColumns(source, data) {
    var names = Object.keys(data), old = Object.keys(source.data);
    if (names.length === old.length && names.every(function (k) { return same(source.data[k], data[k]); })) {
      return;  // nothing new: nothing to redraw
    }
    source.setv({data: data}, {silent: true});
    source.streaming.emit();
  }

  function drawCharts(answer, arrays) {
    answer.charts.forEach(function (chart) {
      var plot = plotByName(chart.name);
      if (plot.title && plot.title.text !== chart.title) plot.title.text = chart.title;
      var lines = plot.renderers.filter(function (r) { return r.data_source !== undefined; });
      chart.sources.forEach(function (columns, i) {
        setColumns(lines[i].data_source, columnsOf(columns, arrays));
      });
      // A new extent of the frequency grids replaces the range, and what the
      // reset tool returns to; the same extent keeps the reader's zoom.
      var range = plot.x_range, next = chart.x_range;
      var last = drawnRanges[chart.name] || [range.start, range.end];
      if (last[0] !== next[0] || last[1] !== next[1]) {
        range.setv({start: next[0], end: next[1], reset_start: next[0], reset_end: next[1]});
      }
      drawnRanges[chart.name] = next;
    });
  }

  // A map of the same structure (key) as the page's: its data, ranges and
  // colours are set into the models of the map drawn, found by their names.
  // Each change makes BokehJS recompute the renderers it reaches, so
  // everything is set only where it differs from the map drawn.
  function setMap(changed, arrays) {
    var doc = Bokeh.documents.filter(function (d) { return d.get_model_by_name("chart-map") !== null; })[0];
    var plot = doc.get_model_by_name("chart-map");
    Object.keys(changed.glyphs).forEach(function (name) {
      // The cells' width and height; the shaded regions' height alone.
      var glyph = doc.get_model_by_name(name).glyph, size = changed.glyphs[name], next = {};
      Object.keys(size).forEach(function (k) {
        if (glyph[k].value !== size[k]) next[k] = {value: size[k]};
      });
      if (Object.keys(next).length) glyph.setv(next);
    });
    if (changed.colour) {
      // The cells' colours and the colour bar's, each with its own mapper.
      [doc.get_model_by_name("map-colours"), doc.get_model_by_name("map-colorbar").color_mapper]
        .forEach(function (mapper) {
          if (mapper.low !== changed.colour.low || mapper.high !== changed.colour.high) {
            mapper.setv(changed.colour);
          }
        });
    }
    Object.keys(changed.ranges).forEach(function (name) {
      var extra = plot.extra_y_ranges;
      var range = name === "x_range" || name === "y_range" ? plot[name]
        : (extra instanceof Map ? extra.get(name) : extra[name]);
      var span = changed.ranges[name];
      if (range.start !== span[0] || range.end !== span[1]) {
        range.setv({start: span[0], end: span[1], reset_start: span[0], reset_end: span[1]});
      }
    });
    Object.keys(changed.sources).forEach(function (name) {
      var source = doc.get_model_by_name(name).data_source, columns = changed.sources[name];
      var images = Object.keys(columns).some(function (k) { return columns[k] !== null && columns[k].images; });
      if (images) setImages(doc, source, columns, arrays);
      else setColumns(source, columnsOf(columns, arrays));
    });
  }

  // New columns, some of them images, into a data source.  BokehJS keeps an
  // image as an n-dimensional array of its own, which the page does not
  // make: the columns go in through the document's JSON patch (the protocol
  // a Bokeh server updates a page with), whose deserialiser builds the
  // arrays from the answer's buffers, shape and dtype.
  function setImages(doc, source, columns, arrays) {
    var data = {}, buffers = new Map(), plain = {};
    Object.keys(columns).forEach(function (column) {
      var v = columns[column];
      if (v === null || !v.images) {
        data[column] = plain[column] = typeof v === "number" ? arrays[v] : v;
        return;
      }
      plain[column] = v.images.map(function (image) {
        return {shape: image.shape, values: arrays[image.array]};
      });
      data[column] = v.images.map(function (image, k) {
        var id = "image-" + column + "-" + k;
        buffers.set(id, arrays[image.array].buffer);
        return {type: "ndarray", array: {type: "bytes", data: {id: id}}, shape: image.shape,
                dtype: "float64", order: "little"};
      });
    });
    var old = source.data, names = Object.keys(old);
    var unchanged = names.length === Object.keys(plain).length && names.every(function (k) {
      if (!(k in plain)) return false;
      var now = old[k], next = plain[k];
      if (next !== null && next.length && next[0] !== null && next[0].values) {
        return now.length === next.length && next.every(function (image, i) {
          return same(Array.from(now[i].shape), image.shape) && same(now[i], image.values);
        });
      }
      return same(now, next);
    });
    if (unchanged) return;
    doc.apply_json_patch({events: [{kind: "ColumnDataChanged", model: {id: source.id},
                                    attr: "data", data: data}]}, buffers);
  }

  function replaceMap(item) {
    var old = Bokeh.documents.filter(function (doc) {
      return doc.get_model_by_name("chart-map") !== null;
    });
    var holder = document.getElementById(item.target_id);
    var fresh = document.createElement("div");
    holder.appendChild(fresh);
    return Bokeh.embed.embed_item(item, fresh).then(function () {
      old.forEach(function (doc) {
        doc.clear();  // removes the old map's views
        var i = Bokeh.documents.indexOf(doc);
        if (i >= 0) Bokeh.documents.splice(i, 1);
      });
      Array.prototype.slice.call(holder.children).forEach(function (el) {
        if (el !== fresh) el.remove();
      });
      document.dispatchEvent(new CustomEvent("live:map-embedded"));
    });
  }

  function draw(answer, sent) {
    var names = answer.charts.map(function (c) { return c.name; });
    var holder = document.getElementById("chart-map");
    if (fixedPart(sent.query) !== loadedFixed || names.join(" ") !== chartNames().join(" ")
        || (answer.map && (!holder || (answer.map.data && holder.getAttribute("data-key") !== answer.map.key)))) {
      // A new box type or text, or other charts than the page has (it was
      // loaded with errors): load the page of this form.
      window.location.assign("/?" + sent.query);
      return Promise.resolve();
    }
    showErrors({});
    showWarnings(answer.warnings || {});
    var arrays = answer.arrays.map(decode);
    drawCharts(answer, arrays);
    Object.keys(answer.fragments).forEach(function (id) {
      // A part equal to the one on the page stays: a new one costs a layout.
      var el = document.getElementById(id);
      if (!el) return;
      var parsed = document.createElement("template");
      parsed.innerHTML = answer.fragments[id].trim();
      var next = parsed.content.childElementCount === 1 ? parsed.content.firstElementChild : null;
      if (!next || !el.isEqualNode(next)) el.outerHTML = answer.fragments[id];
    });
    Object.keys(answer.texts).forEach(function (id) {
      var el = document.getElementById(id);
      if (el) el.textContent = answer.texts[id];
    });
    history.replaceState(history.state, "", "/?" + sent.query);
    // The best boxes' links load a box into the form as it is now.
    document.querySelectorAll("a.load-box").forEach(function (link) {
      var box = new URLSearchParams(link.getAttribute("href").slice(1));
      var params = new URLSearchParams(sent.query);
      ["a_Vab", "a_fb"].forEach(function (name) { params.set(name, box.get(name)); });
      link.setAttribute("href", "?" + params.toString());
    });
    if (!answer.map) return Promise.resolve();
    var drawn = answer.map.data ? Promise.resolve(setMap(answer.map.data, arrays)) : replaceMap(answer.map.item);
    return drawn.then(function () {
      holder.setAttribute("data-key", answer.map.key);
      // A map field changed while this map was drawn (an embed takes a
      // while) is still to draw, by a form after this one.
      if (mapChanged <= sent.seq) mapDirty = false;
    });
  }

  // BokehJS paints what was set in the next animation frame; a task queued
  // from that frame's own callback (after BokehJS's) runs once the frame is
  // rendered.
  function painted() {
    return new Promise(function (done) {
      requestAnimationFrame(function () { setTimeout(done, 0); });
    });
  }

  function send() {
    var sent = waiting;
    waiting = null;
    inFlight = true;
    say("Computing…");
    // With the map: the key of the map drawn, so that a map of the same
    // structure comes as data to set into it.
    var holder = document.getElementById("chart-map");
    var url = ROUTE + "?" + sent.query + "&map="
      + (sent.map ? (holder && holder.getAttribute("data-key")) || "1" : "0");
    fetch(url, {headers: {Accept: "application/json"}}).then(function (response) {
      var ok = response.ok;
      if (!ok && response.status !== 400) throw new Error("the server answered " + response.status);
      return response.json().then(function (answer) {
        if (sent.seq !== sequence) return null;  // a newer form is waiting: drop this answer
        if (!ok) {
          showErrors(answer.errors || {});
          showWarnings(answer.warnings || {});
          return null;
        }
        return draw(answer, sent).then(painted).then(function () {
          say("");
          form.setAttribute("data-drawn", String(sent.seq));
          document.dispatchEvent(new CustomEvent("live:drawn", {detail: {seq: sent.seq}}));
        });
      });
    }).catch(function (error) {
      if (sent.seq === sequence) {
        say("Could not redraw (" + error.message + "); the charts show the last values drawn.", true);
      }
    }).then(function () {
      inFlight = false;
      if (waiting) send();
    });
  }

  // The fields that are not redrawn live: texts and every select.  A drawing
  // for other values of them than the page was loaded with loads the page.
  function fixedPart(q) {
    var params = new URLSearchParams(q), out = [];
    form.querySelectorAll("input[type='text']:not([inputmode]), select").forEach(function (input) {
      out.push(input.name + "=" + params.get(input.name));
    });
    return out.join("&");
  }
  var loadedFixed = fixedPart(query());

  function changed(input) {
    sequence += 1;
    if (readByMap(input.name)) {
      mapDirty = true;
      mapChanged = sequence;
    }
    waiting = {query: query(), seq: sequence, map: mapDirty};
    form.setAttribute("data-asked", String(sequence));
    if (!inFlight) send();
  }

  form.querySelectorAll("input[inputmode='decimal']").forEach(function (input) {
    input.addEventListener("input", function () { changed(input); });
  });
  // A select's choice or a text is drawn by the form's submit (a page load), or by
  // the next numeric change, which then loads the page.
  form.querySelectorAll("input[type='text']:not([inputmode]), select").forEach(function (input) {
    input.addEventListener("change", function () {
      if (readByMap(input.name)) {
        mapDirty = true;
        mapChanged = sequence + 1;  // the next form asked holds it
      }
      say(fixedPart(query()) === loadedFixed ? "" : "A new choice or text is drawn by Compare, which loads the page.");
    });
  });
})();
