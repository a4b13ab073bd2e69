// Operator commands of the scheme pages, for users with the control right.
// A click on an indicator of a two-state variable asks which command to send
// (or, for a directly controlled one, whether to switch it over); a click on
// a value asks for the number to write. The service journals the command.
(function () {
  'use strict';

  var pending = null;

  function post(url, body) {
    return $.ajax({
      url: url,
      type: 'POST',
      data: body,
      contentType: 'text/plain; charset=utf-8',
      processData: false
    });
  }

  function currentValue(name) {
    var scope = angular.element(document.body).scope();
    return scope && scope.val && scope.val[name] !== undefined ? String(scope.val[name]) : '';
  }

  function send(value) {
    if (pending) post('control.php', pending.name + '&' + value);
  }

  $(function () {
    $('#dialog-confirm').dialog({
      autoOpen: false, modal: true, resizable: false, width: 380,
      close: function () { pending = null; }
    });
    $('#dialog-ti').dialog({
      autoOpen: false, modal: true, resizable: false, width: 380,
      close: function () { pending = null; },
      buttons: [
        { text: 'Записать', id: 'btn-write', click: function () {
            var v = $.trim($('#nameti').val()).replace(',', '.');
            if (v !== '') send(v);
            $(this).dialog('close');
          } },
        { text: 'Отмена', click: function () { $(this).dialog('close'); } }
      ]
    });
    if ($('[onclick*="w2popup"]').length) {
      $('head').append('<link rel="stylesheet" href="./css/w2ui.css">');
      $.getScript('./js/w2ui.js');
    }
  });

  window.tmcontrol = function (name, title, mode) {
    pending = { name: name };
    var dialog = $('#dialog-confirm');
    var state = currentValue(name);
    // Texts go in as text, never as markup.
    $('#label2').text(title + ': ' + (state === '1' ? 'включен' : state === '0' ? 'отключен' : state));
    var buttons;
    if (mode === 2) {
      buttons = [
        { text: 'Переключить', id: 'btn-toggle', click: function () {
            if (pending) post('recontrol.php', pending.name);
            $(this).dialog('close');
          } }
      ];
    } else {
      buttons = [
        { text: 'Включить', id: 'btn-on', click: function () { send('1'); $(this).dialog('close'); } },
        { text: 'Отключить', id: 'btn-off', click: function () { send('0'); $(this).dialog('close'); } }
      ];
    }
    buttons.push({ text: 'Отмена', click: function () { $(this).dialog('close'); } });
    dialog.dialog('option', 'buttons', buttons).dialog('open');
  };

  window.tmcontrolti = function (name, title) {
    pending = { name: name };
    $('#labelti').text(title);
    $('#nameti').val(currentValue(name));
    $('#dialog-ti').dialog('open');
  };
})();
