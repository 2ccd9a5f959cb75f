"""The example host application: compare two loudspeaker designs in a web page.

A Flask application (``webapp.factory.create_app``) that ``examples/host_app.py``
serves with gunicorn.  The package is split by job:

* ``factory``: the app factory, its routes, the page, the JSON route and
  their caching headers and security headers;
* ``pagedata``: everything the page shows, computed once from a form, for
  the page and the JSON route alike; ``live``: the JSON route's answer;
* ``form``: the form's fields, defaults and validation (``decimal_text``:
  a field's text as a number);
* ``guard``: a step that fails on accepted values, as a form message;
* ``embedding``: a figure's (script, div), built only for the page;
* ``datasheet``: a driver's datasheet set as the module's parameters, its
  consistency checks and the plausibility warnings;
* ``simulation``: one design through ``app.calculations.loudspeaker``;
* ``charts``: the comparison charts and the table of figures;
* ``boxmap``: the map of boxes for design A's driver;
* ``boxsearch``: the best box of the map under the designer's limits;
* ``derived``: the curves derived from a simulation and the map's reduction
  (plain NumPy, tested on its own by ``tests/test_example_derived.py``);
* ``chain``: the transfer functions of the filters before the amplifier and
  of the radiation space (plain NumPy, ``tests/test_example_chain.py``), and
  ``chain_form`` their fields.

Importing this package imports nothing: ``derived`` needs neither Flask nor
gunicorn.
"""
