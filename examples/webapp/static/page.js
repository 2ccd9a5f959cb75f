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
      var source = doc.get_model_by_name("map-cells");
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
})();
