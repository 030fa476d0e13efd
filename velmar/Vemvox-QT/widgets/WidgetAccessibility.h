#pragma once

// Gives the kit's self-drawn clickable widgets their accessible roles, names
// and press actions (labels as links or menu buttons, the marquee, the tab bars
// with a child per tab). Called by those widgets' constructors; runs once.
void installWidgetAccessibility();
