// The plug-in's entry points are added here by the front end.
