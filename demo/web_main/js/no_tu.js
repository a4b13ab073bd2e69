// The scheme pages of users without the control right: a click on a
// controllable element opens no dialog and sends nothing; it only says why.
(function () {
  'use strict';

  function refuse() {
    $('#label_err').text('Нет прав на управление');
  }

  $(function () {
    $('#dialog-confirm, #dialog-ti').hide();
    if ($('[onclick*="w2popup"]').length) {
      $('head').append('<link rel="stylesheet" href="./css/w2ui.css">');
      $.getScript('./js/w2ui.js');
    }
  });

  window.tmcontrol = refuse;
  window.tmcontrolti = refuse;
})();
