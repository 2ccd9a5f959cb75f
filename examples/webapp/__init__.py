"""The example host application: compare two loudspeaker designs in a web page.

A Flask application (``webapp.factory.create_app``) that ``examples/host_app.py``
serves with gunicorn.  The package is split by job:

* ``factory``: the app factory, its routes, the page and its caching headers;
* ``form``: the form's fields, defaults and validation;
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
