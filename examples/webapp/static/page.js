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
