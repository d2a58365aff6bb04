// The service answers in its own words, which are Chinese for the routes that other software has
// always spoken to ("查询记录失败: database is locked"). Each such opening is a message key with a
// text in both languages, so the English console says it in English; what follows the opening (the
// cause, often the database's or the marketplace's own words) is kept as it came. The log keeps the
// service's words.
import { t } from './i18n.js';

// The service's opening -> the key of its text. Longer openings first where one starts another.
const openings = [
  ['登录失败，未知错误！', 'svc.loginUnknown'],
  ['登录成功但未获取到Cookie', 'svc.loginNoCookie'],
  ['登录请求失败', 'svc.loginRequest'],
  ['登录失败', 'svc.loginFailed'],
  ['账号或密码错误！', 'svc.badPassword'],
  ['获取用户失败！', 'svc.userFailed'],
  ['查询用户信息请求失败', 'svc.userRequest'],
  ['username和password不能为空', 'svc.loginEmpty'],
  ['解析JSON失败', 'svc.badJson'],
  ['查询记录失败', 'svc.readBooks'],
  ['查询定价记录失败', 'svc.readRecords'],
  ['查询统计失败', 'svc.readStats'],
  ['查询待处理事项失败', 'svc.readAttention'],
  ['查询失败，没有数据！', 'svc.nothingFound'],
  ['插入记录失败', 'svc.insert'],
  ['更新失败', 'svc.update'],
  ['删除失败', 'svc.delete'],
  ['暂停失败', 'svc.pause'],
  ['重新排队失败', 'svc.requeue'],
  ['记录不存在', 'svc.noRecord'],
  ['没有查询记录', 'svc.noRecord'],
  ['没有可用的token', 'svc.noToken'],
  ['读取配置失败', 'svc.readSettings'],
  ['查询配置失败', 'svc.readSettings'],
  ['保存配置失败', 'svc.saveSettings'],
  ['商品导入被拒绝', 'svc.importRefused'],
  ['商品导入失败', 'svc.importFailed'],
  ['服务正在停止', 'svc.stopping'],
  ['所有token休息中', 'svc.allResting'],
];

// The service's message in the console's language: its opening as the key's text, the rest as it is.
export function serviceText(message) {
  if (typeof message !== 'string') return message;
  for (const [opening, key] of openings) {
    if (message.startsWith(opening)) return t(key) + message.slice(opening.length);
  }
  return message;
}
