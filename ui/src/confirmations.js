// The questions the page asks with the web view's modal OK/Cancel dialog
// before an operation that replaces, removes or downgrades files.

const QUESTIONS = {
  downgradePlugin:
    'На компьютере уже есть более новая версия плагина. Установить более раннюю и сохранить резервную копию?',
  repairPlugin: 'Изменённые файлы будут сохранены в резервную копию и заменены официальными. Продолжить?',
  removePlugin:
    'Удалить только неизменённые файлы, подготовленные этим приложением? Плагин и OAuth в Codex не изменятся.',
  downgradeFolder:
    'В папке уже есть более новая версия файлов Brelix. Установить более раннюю и сохранить резервную копию?',
  repairFolder:
    'Изменённые служебные файлы Brelix будут сохранены в резервную копию и заменены официальными. Ваши собственные документы в папке не изменятся. Продолжить?',
  removeFolder:
    'Удалить из папки Brelix только неизменённые служебные файлы приложения? Ваши собственные документы и сама папка останутся на месте.',
  replaceModifiedPluginFiles:
    'Некоторые файлы плагина изменены. Сохранить резервную копию и заменить их официальной версией?',
};

// The failure of a prepare whose downgrade the user declined.
export const DOWNGRADE_CANCELLED = 'Понижение версии отменено.';

// True when the user chose OK.
export function confirmed(question) {
  return window.confirm(QUESTIONS[question]);
}
